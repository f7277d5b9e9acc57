# The XBee layer for programs outside this tree (component "dev"): its headers under
# include/xbee/ as the layer includes them ("xbee/..."), one archive of every area, so that a
# single -lxbee links it, and xbee.pc for pkg-config.

# The areas' objects once more in one archive; nothing is compiled twice.
add_library(xbee_archive STATIC $<TARGET_OBJECTS:xbee_port> $<TARGET_OBJECTS:xbee_link>
                                $<TARGET_OBJECTS:xbee_receive> $<TARGET_OBJECTS:xbee_module>
                                $<TARGET_OBJECTS:xbee_remote_io>)
set_target_properties(xbee_archive PROPERTIES OUTPUT_NAME xbee ARCHIVE_OUTPUT_DIRECTORY
                                              ${CMAKE_BINARY_DIR}/layer)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/xbee/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xbee
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
# The prefix is known only at install time (cmake --install --prefix), so the archive's place
# and xbee.pc are settled then.  Under /usr, as in the Debian package, both go to the multiarch
# directory (lib/x86_64-linux-gnu), as GNUInstallDirs does for a /usr prefix, so that another
# architecture's package installs beside it and pkg-config finds each for its own target.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(XBEE_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  if(prefix MATCHES \"^/usr/?$\" AND NOT \"${CMAKE_LIBRARY_ARCHITECTURE}\" STREQUAL \"\"
     AND XBEE_LIBDIR STREQUAL \"lib\")
    set(XBEE_LIBDIR \"lib/${CMAKE_LIBRARY_ARCHITECTURE}\")
    string(REGEX REPLACE \"/$\" \"\" prefix \"\${prefix}\")
  endif()
  # file(INSTALL) puts DESTDIR in front by itself.
  file(INSTALL DESTINATION \"\${prefix}/\${XBEE_LIBDIR}\" TYPE STATIC_LIBRARY
       FILES \"$<TARGET_FILE:xbee_archive>\")
  set(XBEE_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(XBEE_VERSION \"${PROJECT_VERSION}\")
  set(pc \"\$ENV{DESTDIR}\${prefix}/\${XBEE_LIBDIR}/pkgconfig/xbee.pc\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/xbee.pc.in\" \"\${pc}\" @ONLY)
  message(STATUS \"Installing: \${pc}\")
" COMPONENT dev)
