# pxhost's demo from the build tree: a real session with the shipped library
# and pxproxy, on both legs (under wine through the emulator). Its named
# objects live in a runtime directory of its own on POSIX, so that it meets
# no other host of the machine's user; it starts from the default control
# port, like the tests that need that port. Under wine, whose listener
# table names no owners, the host is told to take unnamed rows as the
# proxy's (never honoured on Windows itself).
set(_demo_runtime ${CMAKE_CURRENT_BINARY_DIR}/pxhost-demo-runtime)
file(MAKE_DIRECTORY ${_demo_runtime})
add_test(NAME pxhost_demo COMMAND pxhost demo --library $<TARGET_FILE:razova> --proxy $<TARGET_FILE:pxproxy>)
set_tests_properties(pxhost_demo PROPERTIES
  TIMEOUT ${RAZOVA_TEST_TIMEOUT} RESOURCE_LOCK port11523 ENVIRONMENT "XDG_RUNTIME_DIR=${_demo_runtime};NO_COLOR=1;RAZOVA_WINE_UNNAMED_LISTENERS=accept")

# The manual pages render without a warning and name every switch of
# pxproxy and every command of pxhost, as their sources have them.
if(NOT WIN32)
  add_test(NAME man_page_pxproxy COMMAND ${CMAKE_COMMAND} -DPAGE=${CMAKE_CURRENT_SOURCE_DIR}/docs/man/pxproxy.1
    -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/pxproxy/switches.cpp -DKIND=switches
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check-man-page.cmake)
  add_test(NAME man_page_pxhost COMMAND ${CMAKE_COMMAND} -DPAGE=${CMAKE_CURRENT_SOURCE_DIR}/docs/man/pxhost.1
    -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/pxhost/main.cpp -DKIND=commands
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check-man-page.cmake)
endif()
