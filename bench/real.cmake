# Real-server benchmark: needs the servers of scripts/mailservers around it, so it runs through
# scripts/bench-real rather than ctest. Shares the helpers of the real-server tests.
set(QOR_REAL_HELPERS ${PROJECT_SOURCE_DIR}/tests/mail/real)
add_executable(bench_realservers
  ${CMAKE_CURRENT_LIST_DIR}/bench_realservers.cpp
  ${QOR_REAL_HELPERS}/realservers.cpp
  ${QOR_REAL_HELPERS}/messageboxcatcher.cpp
)
target_include_directories(bench_realservers PRIVATE ${QOR_REAL_HELPERS})
target_link_libraries(bench_realservers PRIVATE qor_windows Qt5::Test)
