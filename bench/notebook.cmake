add_executable(bench_notebook ${CMAKE_CURRENT_LIST_DIR}/bench_notebook.cpp)
target_link_libraries(bench_notebook PRIVATE qor_windows)
