qor_add_test(tst_mailform SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mailform.cpp
             LIBS qor_windows qor_testwidgets)
