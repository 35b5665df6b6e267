# Debian packages, made by `cpack -G DEB` in a build (a shared one gives both libraries):
#   libtolvern-dev  the headers, libtolvern (shared and static), the cluster library where it is
#                   built, the CMake package and tolvern.pc (the install component "dev")
#   tolvern         the command-line tool, which carries the library in itself ("tool")
# Their dependencies on the system's libraries come from dpkg-shlibdeps (Debian's dpkg-dev).
set(CPACK_PACKAGE_NAME tolvern)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(TOLVERN_PACKAGE_MAINTAINER "Tolvern developers <tolvern@localhost>" CACHE STRING
  "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${TOLVERN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL dev tool)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtolvern-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "Messages, data sets and remote calls over TCP: development files
 The Tolvern class library (C++17, with a C interface): headers, the shared and the static
 library, the CMake package (find_package(Tolvern)) and the pkg-config file (tolvern).")
# The package's CMake files ask pkg-config for hiredis and CMake for libcrypto (the cluster
# component); tolvern::asio takes Asio's headers where they are. With TLS, the static library
# and tolvern.pc need OpenSSL's development files too.
set(dev_depends "")
if(TARGET tolvern_cluster)
  set(dev_depends "libhiredis-dev, libssl-dev, pkg-config")
elseif(TOLVERN_TLS)
  set(dev_depends "libssl-dev")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${dev_depends}")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "libasio-dev, cmake, pkg-config")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tolvern)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "Messages, data sets and remote calls over TCP: the tool
 tolvern serves, sends, calls and watches on any server that speaks the Tolvern frames, and joins
 hubs through Redis where it was built with them.")
include(CPack)
