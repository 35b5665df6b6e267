# The library's subsystems as targets of their own, so that the build enforces which folder may
# use which. Each folder is an OBJECT library whose internal headers are reachable only through
# an include root of its own; a folder sees another folder's headers only when it names it in
# USES. The installed `tolvern` library is built from all their objects.
#
# A folder's include root is a directory in the build tree holding one link, named after the
# folder, to the folder itself: `#include "messages/frame_buffer.h"` then resolves for the
# targets that use messages and for no other. A build-time check names a wrong include with the
# allowed edges before the compiler stops at it.

set(TOLVERN_LAYER_ROOT ${PROJECT_BINARY_DIR}/layers)

# tolvern_subsystem(<folder> [USES <folder>...] [EXCLUDE <file>...])
#   Makes tolvern_<folder> (OBJECT, the sources) and tolvern_<folder>_headers (INTERFACE, the
#   include root and those of the folders it uses). EXCLUDE names sources of the folder that this
#   build leaves out (another platform's).
function(tolvern_subsystem folder)
  cmake_parse_arguments(arg "" "" "USES;EXCLUDE" ${ARGN})
  set(root ${TOLVERN_LAYER_ROOT}/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC RESULT linked)
    if(NOT linked EQUAL 0)
      message(FATAL_ERROR "cannot link ${root}/${folder} to ${PROJECT_SOURCE_DIR}/${folder}: ${linked}")
    endif()
  endif()

  add_library(tolvern_${folder}_headers INTERFACE)
  target_include_directories(tolvern_${folder}_headers INTERFACE ${root})
  target_link_libraries(tolvern_${folder}_headers INTERFACE tolvern_public_headers)
  foreach(used ${arg_USES})
    target_link_libraries(tolvern_${folder}_headers INTERFACE tolvern_${used}_headers)
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  foreach(excluded ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${folder}/${excluded})
  endforeach()
  add_library(tolvern_${folder} OBJECT ${sources})
  target_link_libraries(tolvern_${folder} PRIVATE tolvern_${folder}_headers tolvern_warnings)
  # Only what export.h marks leaves a shared library.
  set_target_properties(tolvern_${folder} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(tolvern_${folder} PRIVATE TOLVERN_BUILDING
    $<$<BOOL:${BUILD_SHARED_LIBS}>:TOLVERN_SHARED>)

  # The layering check: every include of another folder's header must name a folder in USES.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/tolvern_${folder}_layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} "-DALLOWED=${folder};${arg_USES}"
      "-DFOLDERS=${TOLVERN_FOLDERS}" "-DFILES=${sources};${headers}" -DSTAMP=${stamp}
      -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${sources} ${headers} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking the includes of ${folder}/" VERBATIM)
  add_custom_target(tolvern_${folder}_layers DEPENDS ${stamp})
  add_dependencies(tolvern_${folder} tolvern_${folder}_layers)

  set_property(GLOBAL APPEND PROPERTY TOLVERN_SUBSYSTEM_TARGETS tolvern_${folder})
endfunction()
