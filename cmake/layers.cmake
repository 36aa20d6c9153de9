# The library's layers, one target each. A layer's sources see only the
# headers of the layers it names (and of those they name, down to the
# platform), so that an include that goes the wrong way does not build.
#
# Every target includes through a view of its own in the build tree: a
# folder holding a link to each header the layer offers, under the header's
# path below src/ ("jobs/job.h"). src/ itself is on no include path.
# docs/architecture.md draws the layers and says what each may touch.

set(RAZOVA_LAYER_VIEWS ${CMAKE_BINARY_DIR}/layers)

# razova_layer_view(TARGET HEADERS...): links HEADERS (paths below src/) into
# TARGET's view and puts the view on its public include path.
function(razova_layer_view target)
  set(view ${RAZOVA_LAYER_VIEWS}/${target})
  file(REMOVE_RECURSE ${view})
  foreach(header IN LISTS ARGN)
    get_filename_component(folder ${view}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${header} ${view}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${view})
endfunction()

# razova_layer_files(OUT FOLDER PATTERN [EXCLUDE regex]): the files of
# src/FOLDER matching PATTERN ("*.h", "*.cpp"), as paths below src/. A new
# file is picked up by the next build.
function(razova_layer_files out folder pattern)
  cmake_parse_arguments(F "RECURSE" "EXCLUDE;ONLY" "" ${ARGN})
  if(F_RECURSE)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
         ${CMAKE_SOURCE_DIR}/src/${folder}/${pattern})
  else()
    file(GLOB found CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/${folder}/${pattern})
  endif()
  if(F_ONLY)
    list(FILTER found INCLUDE REGEX "${F_ONLY}")
  endif()
  if(F_EXCLUDE)
    list(FILTER found EXCLUDE REGEX "${F_EXCLUDE}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# razova_layer(NAME FOLDER [ONLY regex] [EXCLUDE regex] USES layers...):
# the sources and headers of src/FOLDER (filtered by file name) as the object
# library razova_layer_NAME, which may include its own headers and those of
# the layers it USES. Its objects go into the library as a whole.
set(RAZOVA_LAYERS "" CACHE INTERNAL "")
function(razova_layer name folder)
  cmake_parse_arguments(L "" "ONLY;EXCLUDE" "USES" ${ARGN})
  set(filter)
  if(L_ONLY)
    list(APPEND filter ONLY "${L_ONLY}")
  endif()
  if(L_EXCLUDE)
    list(APPEND filter EXCLUDE "${L_EXCLUDE}")
  endif()
  razova_layer_files(sources ${folder} "*.cpp" ${filter})
  razova_layer_files(headers ${folder} "*.h" ${filter})
  if(NOT sources)
    message(FATAL_ERROR "no sources for the ${name} layer in src/${folder}/")
  endif()
  list(TRANSFORM sources PREPEND ${CMAKE_SOURCE_DIR}/src/)
  set(target razova_layer_${name})
  add_library(${target} OBJECT ${sources})
  razova_layer_view(${target} ${headers})
  set(uses)
  foreach(use IN LISTS L_USES)
    if(TARGET razova_layer_${use})
      list(APPEND uses razova_layer_${use})
    else()
      list(APPEND uses razova_${use})  # platform, contract: static libraries
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${uses})
  target_compile_definitions(${target} PRIVATE RAZOVA_BUILDING)
  set(RAZOVA_LAYERS ${RAZOVA_LAYERS} ${target} CACHE INTERNAL "")
endfunction()
