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
