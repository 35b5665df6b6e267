# Installs the headers, the library, a CMake package (find_package(Tolvern CONFIG) gives
# tolvern::tolvern) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(DIRECTORY include/tolvern DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tolvern EXPORT TolvernTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT TolvernTargets NAMESPACE tolvern:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvern)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TolvernConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TolvernConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvern)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TolvernConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TolvernConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/TolvernConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvern)

configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvern.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tolvern.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvern.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
