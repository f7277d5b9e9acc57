# The Debian packages (cpack in the build tree, or ./run package), one per install component
# under /usr: vantor-tap_VERSION_ARCH.deb with the programs, the site kit, the systemd unit and
# the service's user ("runtime"), and libxbee-vantor-dev_VERSION_ARCH.deb with the layer's
# headers, archive and xbee.pc ("dev").

# The package's architecture is the compiler's target, so a cross-built tree makes a package for
# its board, not for the machine that built it.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE vantor_target
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND dpkg-architecture -t ${vantor_target} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE vantor_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT vantor_deb_arch)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE vantor_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Who answers for the packages a site builds: DEBFULLNAME and DEBEMAIL as Debian's own tools
# read them, or -DVANTOR_MAINTAINER="Name <address>"; the default is a placeholder address.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(vantor_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(vantor_maintainer "vantor_tap maintainers <maintainers@vantor-tap.example>")
endif()
# A tree configured before keeps the old default, which was no address mail can reach.
if(VANTOR_MAINTAINER STREQUAL "vantor_tap developers <vantor_tap@localhost>")
  unset(VANTOR_MAINTAINER CACHE)
endif()
set(VANTOR_MAINTAINER "${vantor_maintainer}" CACHE STRING
    "Maintainer of the Debian packages, as \"Name <address>\"")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor-tap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
# Installed as into the system (DESTDIR), so that the unit names /usr/bin and may live in /lib.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_CONTACT "${VANTOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vantor_deb_arch})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vantor-tap)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME "vantor-tap_${PROJECT_VERSION}_${vantor_deb_arch}.deb")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "coordinator for ZigBee smart power taps on an XBee ZB radio
vantor_tap runs a small ZigBee network of up to 8 smart power taps through an
XBee ZB module on a serial port: it pairs taps, polls their energy and power,
logs every reading, writes a status page and daily graph pages, and can
publish the readings to an MQTT broker.  It comes with a systemd unit, left
disabled until enabled, and a simulator of the module and taps (xbee_sim).")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts make the service's user with systemd-sysusers where there is one, and
# with adduser else; only adduser is a package of its own.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
# libmosquitto is opened at run time and only with --mqtt, so the libraries say nothing of it; a
# monitor without MQTT runs without it, hence a recommendation rather than a dependency.  The
# same holds for libmicrohttpd and --http.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libmosquitto1, libmicrohttpd12")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst
                                               ${CMAKE_SOURCE_DIR}/packaging/prerm
                                               ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libxbee-vantor-dev)
set(CPACK_DEBIAN_DEV_FILE_NAME "libxbee-vantor-dev_${PROJECT_VERSION}_${vantor_deb_arch}.deb")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "XBee ZB radio module layer of vantor_tap (static library and headers)
A C++20 layer for programs that drive a Digi XBee ZB radio module in API mode
on a serial port: the serial line, API frames, command transactions, local
and remote AT commands, receive dispatch, module start-up, and a remote
module's pins, analogue inputs, I2C bus and serial port.  This package holds
the headers under include/xbee/, the static library libxbee.a and xbee.pc
for pkg-config.")

# dpkg-shlibdeps reads the binaries with the target's tools and finds the target's libraries
# when told the architecture; cpack runs this file before it.
configure_file(${CMAKE_SOURCE_DIR}/packaging/cpack_env.cmake.in
               ${CMAKE_BINARY_DIR}/package/cpack_env.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package/cpack_env.cmake)

include(${CMAKE_SOURCE_DIR}/cmake/debian_docs.cmake)
include(CPack)
