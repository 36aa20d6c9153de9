# What a host developer gets: the library under its versioned name, the
# headers, pxproxy and pxhost, the documents, a CMake package (razova::razova)
# and razova.pc, both usable wherever the tree is moved; CPack makes a .deb
# of it on Linux and a .zip in the Windows build. Included at the end of the
# top-level CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(razova PROPERTIES VERSION ${PROJECT_VERSION})
if(NOT WIN32)
  # librazova.so.1 -> librazova.so.1.0.0: the major number changes only with
  # the exports.
  set_target_properties(razova PROPERTIES SOVERSION ${PROJECT_VERSION_MAJOR})
  # pxhost loads the library by its usual name: beside itself in the build
  # tree, from the library folder of the installed tree, wherever that is.
  file(RELATIVE_PATH _razova_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(pxhost PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN/${_razova_bin_to_lib}")
endif()

# razova::razova: the headers and, where dlopen needs it, its library. Hosts
# load librazova at run time through razova_loader.h and never link it.
add_library(razova_loader INTERFACE)
target_include_directories(razova_loader INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
if(NOT WIN32)
  target_link_libraries(razova_loader INTERFACE ${CMAKE_DL_LIBS})
endif()
set_target_properties(razova_loader PROPERTIES EXPORT_NAME razova)
add_library(razova::razova ALIAS razova_loader)
target_link_libraries(pxhost PRIVATE razova::razova)

# On Windows ARCHIVE is the import library made from the module-definition
# file: its names resolve to ordinals, so a host may link by name while the
# DLL exports none.
install(TARGETS razova
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS pxproxy pxhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/razova DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES README.md docs/proxy-contract.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(_razova_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/razova)
install(TARGETS razova_loader EXPORT razovaTargets)
install(EXPORT razovaTargets NAMESPACE razova:: DESTINATION ${_razova_cmake_dir})
configure_package_config_file(cmake/razovaConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/razovaConfig.cmake
  INSTALL_DESTINATION ${_razova_cmake_dir})
# The 32-bit DLL's package refuses a 64-bit host, which could not load it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/razovaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/razovaConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/razovaConfigVersion.cmake
  DESTINATION ${_razova_cmake_dir})

# razova.pc finds its prefix from its own place.
file(RELATIVE_PATH RAZOVA_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" RAZOVA_PC_PREFIX "${RAZOVA_PC_PREFIX}")
set(RAZOVA_PC_LIBS "")
if(NOT WIN32 AND CMAKE_DL_LIBS)
  set(RAZOVA_PC_LIBS "-l${CMAKE_DL_LIBS}")
endif()
configure_file(cmake/razova.pc.in ${CMAKE_CURRENT_BINARY_DIR}/razova.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/razova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME razova)
set(CPACK_PACKAGE_VENDOR RAZova)
set(CPACK_PACKAGE_CONTACT "RAZova developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control library for the local PX proxy, with pxproxy and pxhost")
set(CPACK_PACKAGE_DESCRIPTION
  "RAZova runs the PX proxy as a separate process for a host application and drives it over 127.0.0.1. "
  "The package holds the library, its headers (with a header-only loader), pxproxy, pxhost, "
  "a CMake package and a pkg-config file.")
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Dependencies as dpkg-shlibdeps finds them in the binaries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()
include(CPack)
