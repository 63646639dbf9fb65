# Tests against real Postfix and Dovecot. scripts/mailservers starts both on a throwaway CA in
# a network namespace of its own for each test program, runs the program inside it and tears
# everything down; the programs share nothing, so they need no lock and may run in parallel.
# They are part of the suite and fail when the servers cannot be started.
set(QOR_MAILSERVERS ${PROJECT_SOURCE_DIR}/scripts/mailservers)

add_library(qor_realservers_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/real/realservers.cpp
)
target_include_directories(qor_realservers_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/real)
target_link_libraries(qor_realservers_support PUBLIC qor_testwidgets Qt5::Widgets Qt5::Network)

function(qor_add_real_test name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE qor_realservers_support qor_windows Qt5::Test)
  # The script's own limit comes first: killed by ctest's, it could not stop the servers.
  add_test(NAME ${name}
           COMMAND ${QOR_MAILSERVERS} run --timeout 150 -- ${QOR_TESTENV} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 LABELS "mail;real")
endfunction()

qor_add_real_test(tst_realservers_send ${CMAKE_CURRENT_LIST_DIR}/real/tst_realservers_send.cpp)
qor_add_real_test(tst_realservers_inbox ${CMAKE_CURRENT_LIST_DIR}/real/tst_realservers_inbox.cpp)
