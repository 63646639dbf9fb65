add_executable(bench_compose ${CMAKE_CURRENT_LIST_DIR}/bench_compose.cpp)
target_link_libraries(bench_compose PRIVATE qor_mailcore)
