# The loader as a C host uses it: both public headers compiled as strict
# C99, warnings refused, run against the shipped library and against a
# fixture that lacks one ordinal. Included by the top-level CMakeLists.txt
# with the test suite.
enable_language(C)

add_library(razova_loader_fixture SHARED tests/loader_fixture.c)
if(WIN32)
  # Every ordinal but 17, all on the fixture's one function.
  set(_def "LIBRARY librazova_loader_fixture.dll\nEXPORTS\n")
  foreach(ordinal RANGE 1 28)
    if(NOT ordinal EQUAL 17)
      string(APPEND _def "    Export${ordinal}=FixtureExport @${ordinal} NONAME\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT loader_fixture.def CONTENT "${_def}")
  target_sources(razova_loader_fixture PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/loader_fixture.def)
endif()

add_executable(razova_loader_test tests/loader_test.c)
set_target_properties(razova_loader_test razova_loader_fixture PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(razova_loader_test PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(razova_loader_test PRIVATE razova::razova)
add_test(NAME razova_loader_test
  COMMAND razova_loader_test $<TARGET_FILE:razova> $<TARGET_FILE:razova_loader_fixture>)

if(WIN32)
  # Linking by name through the import library, checked on the build machine
  # and run under wine.
  add_executable(razova_import_library_test tests/import_library_test.c)
  set_target_properties(razova_import_library_test PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
  target_link_libraries(razova_import_library_test PRIVATE razova)
  add_test(NAME razova_import_library_test COMMAND razova_import_library_test)
  add_test(NAME razova_import_library_ordinals
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${RAZOVA_OBJDUMP} -DPROGRAM=$<TARGET_FILE:razova_import_library_test>
            -DDLL_NAME=razova.dll -DORDINALS=12,19  # PXSetStatDumpFreq, PXIsInitialized
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check-imports-by-ordinal.cmake)
endif()
