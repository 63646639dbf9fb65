qor_add_test(tst_linetransport SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_linetransport.cpp
             LIBS qor_mailcore qor_testfakes TIMEOUT 120)
