qor_add_test(tst_linetransport SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_linetransport.cpp
             LIBS qor_mailcore qor_testfakes TIMEOUT 120)
qor_add_test(tst_composer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_composer.cpp LIBS qor_mailcore)
qor_add_test(tst_addresslist SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_addresslist.cpp LIBS qor_mailcore)
qor_add_test(tst_smtpclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_smtpclient.cpp
             LIBS qor_mailcore qor_testfakes TIMEOUT 180)
