qor_add_test(tst_mailsend SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mailsend.cpp
             LIBS qor_windows qor_testfakes qor_testwidgets TIMEOUT 180)
