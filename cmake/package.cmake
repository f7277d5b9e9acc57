# The Debian package, vantor-tap_VERSION_ARCH.deb (cpack in the build tree, or ./run package):
# the programs, the site kit, the systemd unit and the service's user, from the "runtime"
# component installed under /usr.  The layer's headers and archive (component "dev") stay out.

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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor-tap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
# Installed as into the system (DESTDIR), so that the unit names /usr/bin and may live in /lib.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VANTOR_MAINTAINER "vantor_tap developers <vantor_tap@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${VANTOR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "coordinator for ZigBee smart power taps on an XBee ZB radio")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vantor_tap runs a small ZigBee network of up to 8 smart power taps through an
XBee ZB module on a serial port: it pairs taps, polls their energy and power,
logs every reading, writes a status page and daily graph pages, and can
publish the readings to an MQTT broker.  It comes with a systemd unit, left
disabled until enabled, and a simulator of the module and taps (xbee_sim).")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vantor_deb_arch})
set(CPACK_DEBIAN_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${vantor_deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts make the service's user with either.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser | systemd-sysusers")
# libmosquitto is opened at run time and only with --mqtt, so the libraries say nothing of it; a
# monitor without MQTT runs without it, hence a recommendation rather than a dependency.  The
# same holds for libmicrohttpd and --http.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libmosquitto1, libmicrohttpd12")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst
                                       ${CMAKE_SOURCE_DIR}/packaging/prerm
                                       ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg-shlibdeps reads the binaries with the target's tools and finds the target's libraries
# when told the architecture; cpack runs this file before it.
configure_file(${CMAKE_SOURCE_DIR}/packaging/cpack_env.cmake.in
               ${CMAKE_BINARY_DIR}/package/cpack_env.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package/cpack_env.cmake)

include(CPack)
