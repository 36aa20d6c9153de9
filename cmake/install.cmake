# What a host developer gets: the library under its versioned name, the
# headers, pxproxy and pxhost with their manual pages and pxhost's bash
# completion, the documents, a CMake package (razova::razova, and
# razova::pxproxy once the tools are installed) and razova.pc. CPack makes
# three .debs of it on Linux (librazova1: the library; librazova-dev:
# headers, CMake package, razova.pc; razova-tools: pxproxy and pxhost)
# and one .zip in the Windows build. Included at the end of the top-level
# CMakeLists.txt.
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

set(_razova_doc_runtime ${CMAKE_INSTALL_DATAROOTDIR}/doc/librazova${PROJECT_VERSION_MAJOR})
set(_razova_doc_dev ${CMAKE_INSTALL_DATAROOTDIR}/doc/librazova-dev)
set(_razova_doc_tools ${CMAKE_INSTALL_DATAROOTDIR}/doc/razova-tools)
if(WIN32)
  # One .zip: one folder of documents.
  set(_razova_doc_runtime ${CMAKE_INSTALL_DOCDIR})
  set(_razova_doc_dev ${CMAKE_INSTALL_DOCDIR})
  set(_razova_doc_tools ${CMAKE_INSTALL_DOCDIR})
endif()

# On Windows ARCHIVE is the import library made from the module-definition
# file: its names resolve to ordinals, so a host may link by name while the
# DLL exports none.
install(TARGETS razova
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY include/razova DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(FILES README.md CHANGELOG.md docs/api.md docs/parent.md docs/proxy-contract.md DESTINATION ${_razova_doc_dev}
  COMPONENT development)

# The architecture picture, drawn from its text source at build time.
option(RAZOVA_DOCS "Render docs/architecture.dot (needs graphviz's dot)" OFF)
if(RAZOVA_DOCS)
  find_program(RAZOVA_DOT dot REQUIRED)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/docs/architecture.svg
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/docs
    COMMAND ${RAZOVA_DOT} -Tsvg ${CMAKE_CURRENT_SOURCE_DIR}/docs/architecture.dot
            -o ${CMAKE_CURRENT_BINARY_DIR}/docs/architecture.svg
    DEPENDS docs/architecture.dot VERBATIM)
  add_custom_target(razova_architecture ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/docs/architecture.svg)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/docs/architecture.svg DESTINATION ${_razova_doc_dev}
    COMPONENT development)
endif()

set(_razova_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/razova)
install(TARGETS razova_loader EXPORT razovaTargets)
install(EXPORT razovaTargets NAMESPACE razova:: DESTINATION ${_razova_cmake_dir} COMPONENT development)
# razova::pxproxy in a file of its own, installed with the tools: the
# package finds it when they are there (find_package(razova COMPONENTS
# pxproxy) insists on it).
install(TARGETS pxproxy pxhost EXPORT razovaToolTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(EXPORT razovaToolTargets NAMESPACE razova:: DESTINATION ${_razova_cmake_dir} COMPONENT tools)
configure_package_config_file(cmake/razovaConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/razovaConfig.cmake
  INSTALL_DESTINATION ${_razova_cmake_dir})
# The 32-bit DLL's package refuses a 64-bit host, which could not load it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/razovaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/razovaConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/razovaConfigVersion.cmake
  DESTINATION ${_razova_cmake_dir} COMPONENT development)

# razova.pc names the installed prefix (pkg-config keeps a relative one
# unnormalised in its flags); an unpacked tree is used through
# PKG_CONFIG_SYSROOT_DIR. pxproxy: where PXStartupSync finds the proxy.
set(RAZOVA_PC_LIBS "")
if(NOT WIN32 AND CMAKE_DL_LIBS)
  set(RAZOVA_PC_LIBS "-l${CMAKE_DL_LIBS}")
endif()
set(RAZOVA_PC_PXPROXY pxproxy${CMAKE_EXECUTABLE_SUFFIX})
configure_file(cmake/razova.pc.in ${CMAKE_CURRENT_BINARY_DIR}/razova.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/razova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# Installs SOURCE compressed as Debian wants manual pages and change logs
# (gzip -9n: no name, no time), made at build time.
set(_razova_gzipped)
function(razova_gzip source destination component)
  get_filename_component(_name ${source} NAME)
  string(MD5 _key ${source})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${_key}/${_name}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${_key}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${source} ${_out}
    DEPENDS ${source} VERBATIM)
  install(FILES ${_out} DESTINATION ${destination} COMPONENT ${component})
  set(_razova_gzipped ${_razova_gzipped} ${_out} PARENT_SCOPE)
endfunction()

set(CPACK_PACKAGE_CONTACT "RAZova developers <developers@razova.invalid>")

# The licence in every package; Debian's copyright file where Debian wants it.
install(FILES LICENSE DESTINATION ${_razova_doc_runtime} COMPONENT runtime)
if(NOT WIN32)
  foreach(_doc IN ITEMS ${_razova_doc_runtime} ${_razova_doc_dev} ${_razova_doc_tools})
    string(REGEX REPLACE ".*/" "" _package ${_doc})
    if(_package STREQUAL "librazova${PROJECT_VERSION_MAJOR}")
      set(_component runtime)
    elseif(_package STREQUAL "librazova-dev")
      set(_component development)
    else()
      set(_component tools)
    endif()
    set(RAZOVA_COPYRIGHT_LICENSE "")
    set(RAZOVA_COPYRIGHT_EXPAT "")  # the same terms without our title and notice
    file(STRINGS LICENSE _lines)
    foreach(_line IN LISTS _lines)
      if(_line STREQUAL "")
        string(APPEND RAZOVA_COPYRIGHT_LICENSE " .\n")
      else()
        string(APPEND RAZOVA_COPYRIGHT_LICENSE " ${_line}\n")
      endif()
      if(_line MATCHES "^(Permission|The above|THE SOFTWARE|[a-zA-Z])" AND NOT _line MATCHES "^(MIT License|Copyright)")
        string(APPEND RAZOVA_COPYRIGHT_EXPAT " ${_line}\n")
      elseif(_line STREQUAL "" AND NOT RAZOVA_COPYRIGHT_EXPAT STREQUAL "")
        string(APPEND RAZOVA_COPYRIGHT_EXPAT " .\n")
      endif()
    endforeach()
    # pxhost carries the charting library of its page when it was bundled.
    set(RAZOVA_COPYRIGHT_BUNDLED "")
    if(_component STREQUAL "tools" AND RAZOVA_CHART_JS)
      string(CONCAT RAZOVA_COPYRIGHT_BUNDLED "\nFiles: pxhost/chart.min.js\n"
        "Copyright: 2014-2022 Chart.js Contributors\n"
        "Comment: bundled into pxhost at build time from Debian's libjs-chart.js\n"
        "License: Expat\n${RAZOVA_COPYRIGHT_EXPAT}")
    endif()
    configure_file(cmake/debian-copyright.in ${CMAKE_CURRENT_BINARY_DIR}/deb/${_package}/copyright @ONLY)
    # A native package's changelog: this version, from CHANGELOG.md.
    string(TIMESTAMP RAZOVA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    set(RAZOVA_CHANGELOG_PACKAGE ${_package})
    configure_file(cmake/debian-changelog.in ${CMAKE_CURRENT_BINARY_DIR}/deb/${_package}/changelog @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deb/${_package}/copyright DESTINATION ${_doc} COMPONENT ${_component})
    razova_gzip(${CMAKE_CURRENT_BINARY_DIR}/deb/${_package}/changelog ${_doc} ${_component})
  endforeach()

  # Manual pages, and pxhost's completion.
  razova_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/man/pxhost.1 ${CMAKE_INSTALL_MANDIR}/man1 tools)
  razova_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/man/pxproxy.1 ${CMAKE_INSTALL_MANDIR}/man1 tools)
  add_custom_target(razova_gzipped ALL DEPENDS ${_razova_gzipped})
  install(FILES scripts/pxhost.bash-completion DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    RENAME pxhost COMPONENT tools)
endif()

set(CPACK_PACKAGE_NAME razova)
set(CPACK_PACKAGE_VENDOR RAZova)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control library for the local PX proxy")
else()
  # Each package's description is one text, its first line the synopsis
  # (a summary set here would be put in front of all three).
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tools)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies as dpkg-shlibdeps finds them in the binaries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(_razova_this "librazova${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME librazova${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # ldconfig by trigger, as Debian wants it. CPack still writes postinst and
  # postrm scripts that call ldconfig themselves (scripts/lintian-allowed).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb/triggers)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "control library for the local PX proxy\n"
    "RAZova runs the PX proxy as a separate process for a host application\n"
    "and drives it over 127.0.0.1: it starts it, passes session settings,\n"
    "watches it with heartbeats, restarts it, sizes and clears its disk\n"
    "cache and keeps a small settings-and-statistics file.\n"
    ".\n"
    "This package holds the shared library.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME librazova-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_razova_this}")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "razova-tools (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "control library for the local PX proxy - development files\n"
    "RAZova runs the PX proxy as a separate process for a host application\n"
    "and drives it over 127.0.0.1.\n"
    ".\n"
    "This package holds the headers (with a header-only loader that reaches\n"
    "every export by ordinal), a CMake package, a pkg-config file, the API\n"
    "reference and the change log.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME razova-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  # pxhost loads the library at run time, so no link names it.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_razova_this}")
  string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "local accelerating web proxy and its command-line host\n"
    "pxproxy is the PX proxy that the RAZova library starts and drives over\n"
    "127.0.0.1; pxhost is a command-line host of the library: a foreground\n"
    "session driven from standard input, one-shot queries for scripts,\n"
    "the status and events of a running host, and a scripted demo.")
endif()
include(CPack)
