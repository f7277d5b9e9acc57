# What Debian asks of every package beside its programs, made at configure time so that a plain
# cmake --install has it too: the manual pages (gzip -9n, as Debian installs them), and for
# each package in share/doc/PACKAGE the machine-readable copyright and a changelog made from
# NEWS.  VANTOR_MAINTAINER names who signs the changelog.
set(vantor_docs ${CMAKE_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${vantor_docs}/man1)
# The date of the changelog's entries: SOURCE_DATE_EPOCH when set, so a rebuild is the same.
string(TIMESTAMP vantor_doc_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/NEWS
             ${CMAKE_SOURCE_DIR}/packaging/changelog.sh)

function(vantor_gzip src dest)
  execute_process(COMMAND gzip -9n -c ${src} OUTPUT_FILE ${dest} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${src}: ${failed}")
  endif()
endfunction()

foreach(page vantor_tap vantor_tap-setup xbee_sim)
  set(src ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  vantor_gzip(${src} ${vantor_docs}/man1/${page}.1.gz)
  install(FILES ${vantor_docs}/man1/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT runtime)
endforeach()

# One changelog per package: the entries name the package they belong to.
foreach(pkg vantor-tap libxbee-vantor-dev)
  execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/changelog.sh ${CMAKE_SOURCE_DIR}/NEWS
                          ${pkg} ${VANTOR_MAINTAINER} ${vantor_doc_date}
                  OUTPUT_FILE ${vantor_docs}/${pkg}.changelog RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "packaging/changelog.sh: no changelog made from NEWS")
  endif()
  vantor_gzip(${vantor_docs}/${pkg}.changelog ${vantor_docs}/${pkg}.changelog.gz)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantor-tap
        COMPONENT runtime)
install(FILES ${vantor_docs}/vantor-tap.changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantor-tap
        RENAME changelog.gz COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libxbee-vantor-dev COMPONENT dev)
install(FILES ${vantor_docs}/libxbee-vantor-dev.changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libxbee-vantor-dev RENAME changelog.gz
        COMPONENT dev)
