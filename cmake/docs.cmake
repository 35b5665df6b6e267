# The reference: HTML generated from the public headers with Doxygen (Debian's doxygen), in
# <build>/docs/html. `cmake --build <build> --target docs` builds it and fails on any warning, so
# an undocumented public member or a wrong parameter name stops it. Made where doxygen is found
# (TOLVERN_BUILD_DOCS, on in a build of this project itself).
option(TOLVERN_BUILD_DOCS "Make the target docs, the reference (where doxygen is found)" ${PROJECT_IS_TOP_LEVEL})
if(TOLVERN_BUILD_DOCS)
  find_package(Doxygen QUIET)
  find_package(Python3 QUIET COMPONENTS Interpreter)  # the check of names in the comments
endif()
if(TOLVERN_BUILD_DOCS AND DOXYGEN_FOUND AND Python3_Interpreter_FOUND)
  set(TOLVERN_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${TOLVERN_DOCS_DIR}/Doxyfile @ONLY)
  file(GLOB_RECURSE tolvern_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/tolvern/*.h)
  # Doxygen writes its pages also when it fails on a warning: the stamp, touched after a run
  # without one, is what tells a later build that the reference is up to date.
  add_custom_command(OUTPUT ${TOLVERN_DOCS_DIR}/docs.stamp
    COMMAND Doxygen::doxygen ${TOLVERN_DOCS_DIR}/Doxyfile
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_doc_names.py ${TOLVERN_DOCS_DIR}/xml
    COMMAND ${CMAKE_COMMAND} -E touch ${TOLVERN_DOCS_DIR}/docs.stamp
    DEPENDS ${TOLVERN_DOCS_DIR}/Doxyfile ${tolvern_public_headers}
            ${CMAKE_CURRENT_LIST_DIR}/check_doc_names.py
    WORKING_DIRECTORY ${TOLVERN_DOCS_DIR}
    COMMENT "The reference from the public headers (Doxygen): ${TOLVERN_DOCS_DIR}/html/index.html"
    VERBATIM)
  add_custom_target(docs DEPENDS ${TOLVERN_DOCS_DIR}/docs.stamp)
elseif(TOLVERN_BUILD_DOCS)
  message(STATUS "The reference (target docs): not made, doxygen or python3 not found (Debian: "
                 "apt-get install doxygen python3)")
endif()
