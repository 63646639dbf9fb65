qor_add_test(tst_mailinbox SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mailinbox.cpp
             LIBS qor_windows qor_testfakes qor_testwidgets TIMEOUT 180)
target_include_directories(tst_mailinbox PRIVATE ${CMAKE_CURRENT_LIST_DIR}/core)
