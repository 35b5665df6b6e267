# Installs the headers, the library, the `tolvern` tool, a CMake package (find_package(Tolvern
# CONFIG) gives tolvern::tolvern) and pkg-config files (tolvern, and tolvern-cluster where the
# cluster library is built). The package files find the rest relative to themselves, so
# `cmake --install <build> --prefix <anywhere>` works.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
# What a developer installs is the component "dev"; the tool is "tool" (the Debian packages
# libtolvern-dev and tolvern, cmake/packaging.cmake).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME dev)

if(TARGET tolvern_cluster)
  install(DIRECTORY include/tolvern DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
else()
  install(DIRECTORY include/tolvern DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    PATTERN cluster EXCLUDE PATTERN cluster.h EXCLUDE)
endif()
install(TARGETS tolvern EXPORT TolvernTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A shared build installs its static twin too, as libtolvern.a (tolvern::tolvern_static), so
# that one installation offers both.
if(TARGET tolvern_static AND NOT WIN32)
  set_target_properties(tolvern_static PROPERTIES OUTPUT_NAME tolvern EXPORT_NAME tolvern_static)
  install(TARGETS tolvern_static EXPORT TolvernTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(EXPORT TolvernTargets NAMESPACE tolvern:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvern)
# The cluster library has an export set of its own, which the package loads only where hiredis
# is found, so consumers without hiredis keep working (find_package(Tolvern COMPONENTS cluster)).
if(TARGET tolvern_cluster)
  install(TARGETS tolvern_cluster EXPORT TolvernClusterTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT TolvernClusterTargets NAMESPACE tolvern::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvern)
endif()
if(TARGET tolvern_tool)
  install(TARGETS tolvern_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# What the package's tolvern::asio carries (see TolvernConfig.cmake.in).
set(TOLVERN_PACKAGE_ASIO_DEFINITIONS ASIO_STANDALONE)
if(WIN32)
  list(APPEND TOLVERN_PACKAGE_ASIO_DEFINITIONS _WIN32_WINNT=0x0601)
endif()
# A static library with TLS leaves OpenSSL to its users' link lines; a shared one carries it.
set(TOLVERN_PACKAGE_NEEDS_OPENSSL OFF)
if(TOLVERN_TLS AND NOT BUILD_SHARED_LIBS)
  set(TOLVERN_PACKAGE_NEEDS_OPENSSL ON)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TolvernConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TolvernConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvern)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TolvernConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TolvernConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/TolvernConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvern)

# pkg-config: the prefix is found from the .pc file's own place (${pcfiledir}). A static library
# needs its thread library on every link line; a shared one carries it itself.
set(pc_libdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TOLVERN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_to_prefix "/prefix/${pc_libdir}" "/prefix")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(TOLVERN_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
# A shared library's users say so (export.h); Windows needs Winsock on every link line.
set(TOLVERN_PC_CFLAGS "")
set(pc_system_libs "-pthread")
if(WIN32)
  string(APPEND pc_system_libs " -lws2_32 -lmswsock")
endif()
if(BUILD_SHARED_LIBS)
  set(TOLVERN_PC_CFLAGS " -DTOLVERN_SHARED")
  set(TOLVERN_PC_LIBS "")
  set(TOLVERN_PC_LIBS_PRIVATE "${pc_system_libs}")
else()
  set(TOLVERN_PC_LIBS " ${pc_system_libs}")
  set(TOLVERN_PC_LIBS_PRIVATE "")
endif()
set(TOLVERN_PC_REQUIRES "")
if(TOLVERN_TLS)
  if(BUILD_SHARED_LIBS)
    set(TOLVERN_PC_REQUIRES "Requires.private: openssl")
  else()
    set(TOLVERN_PC_REQUIRES "Requires: openssl")
  endif()
endif()
# No -std: the headers need C++17 or later, and the program chooses which.
configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvern.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tolvern.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvern.pc DESTINATION ${pc_libdir})

# tolvern-cluster.pc, where the cluster library is built: the core, and the packages the cluster
# links (hiredis; libcrypto where it links OpenSSL's), on every link line for a static library,
# behind the shared one otherwise.
if(TARGET tolvern_cluster)
  set(cluster_pc_packages hiredis)
  get_target_property(cluster_links tolvern_cluster LINK_LIBRARIES)
  if(cluster_links MATCHES "OpenSSL::Crypto|OpenSSL::SSL|PkgConfig::[A-Z_]*CRYPTO")
    list(APPEND cluster_pc_packages libcrypto)
  endif()
  string(REPLACE ";" " " cluster_pc_packages "${cluster_pc_packages}")
  if(BUILD_SHARED_LIBS)
    set(TOLVERN_CLUSTER_PC_REQUIRES "tolvern")
    set(TOLVERN_CLUSTER_PC_REQUIRES_PRIVATE "${cluster_pc_packages}")
  else()
    set(TOLVERN_CLUSTER_PC_REQUIRES "tolvern ${cluster_pc_packages}")
    set(TOLVERN_CLUSTER_PC_REQUIRES_PRIVATE "")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvern-cluster.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/tolvern-cluster.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvern-cluster.pc DESTINATION ${pc_libdir})
endif()
