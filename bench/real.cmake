# Real-server benchmark: needs the servers of scripts/mailservers around it, so it runs through
# scripts/bench-real rather than ctest. Shares the helpers of the real-server tests.
if(TARGET qor_realservers_support)
  add_executable(bench_realservers ${CMAKE_CURRENT_LIST_DIR}/bench_realservers.cpp)
  target_link_libraries(bench_realservers PRIVATE qor_realservers_support qor_windows Qt5::Test)
endif()
