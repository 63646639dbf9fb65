qor_add_test(tst_imapclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_imapclient.cpp
             ${CMAKE_CURRENT_LIST_DIR}/imapscript.h
             LIBS qor_mailcore qor_testfakes TIMEOUT 120)
target_include_directories(tst_imapclient PRIVATE ${CMAKE_CURRENT_LIST_DIR})
