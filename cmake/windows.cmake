# Windows build settings, included by the top-level CMakeLists.txt once the
# library targets exist.

# WaitForInputIdle lives in user32.
target_link_libraries(razova_platform PUBLIC user32)

# razova.dll: the exports by ordinal only, as the module-definition file
# lists them; no "lib" prefix, whatever the toolchain's habit.
target_sources(razova PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/api/razova.def)
set_target_properties(razova PROPERTIES PREFIX "" OUTPUT_NAME razova IMPORT_PREFIX "")

# The export table is checked on the build machine, without running the DLL.
if(RAZOVA_TESTS)
  find_program(RAZOVA_OBJDUMP NAMES i686-w64-mingw32-objdump objdump REQUIRED)
  add_test(NAME razova_dll_exports
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${RAZOVA_OBJDUMP} -DDLL=$<TARGET_FILE:razova> -DFIRST=1 -DLAST=28
            -DDEF=${CMAKE_CURRENT_SOURCE_DIR}/src/api/razova.def -DTABLE=${CMAKE_CURRENT_SOURCE_DIR}/src/api/ordinals.cpp
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check-dll-exports.cmake)
endif()

# GoogleTest for this target: Debian ships only its sources for other
# systems, so build and install them once into the build tree.
if(RAZOVA_TESTS AND NOT GTest_DIR)
  set(RAZOVA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
  set(_gtest ${CMAKE_BINARY_DIR}/googletest)
  if(NOT EXISTS ${_gtest}/install/lib/cmake/GTest/GTestConfig.cmake)
    get_filename_component(_toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    message(STATUS "Building GoogleTest from ${RAZOVA_GOOGLETEST_SOURCE}")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${RAZOVA_GOOGLETEST_SOURCE} -B ${_gtest}/build -G ${CMAKE_GENERATOR}
              -DCMAKE_TOOLCHAIN_FILE=${_toolchain} -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX=${_gtest}/install -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
      OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${_gtest}/build --target install
                      OUTPUT_QUIET RESULT_VARIABLE _rc)
    endif()
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "GoogleTest for Windows did not build (see ${_gtest}/build)")
    endif()
  endif()
  set(GTest_DIR ${_gtest}/install/lib/cmake/GTest CACHE PATH "GoogleTest package of the Windows build" FORCE)
endif()
