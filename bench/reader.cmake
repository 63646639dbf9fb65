add_executable(bench_reader ${CMAKE_CURRENT_LIST_DIR}/bench_reader.cpp)
target_link_libraries(bench_reader PRIVATE qor_mailcore)
# Prints figures only; `ctest -L bench` runs it.
add_test(NAME bench_reader COMMAND bench_reader)
set_tests_properties(bench_reader PROPERTIES LABELS bench TIMEOUT 300)
