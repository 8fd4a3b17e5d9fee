# Installation and the Debian package (CPack's DEB generator):
#   /opt/quorin/quorinservice, /opt/quorin/quorinedit   the programs
#   /opt/quorin/vaga.ini -> /etc/quorin/vaga.ini        the settings, a conffile
#   /lib/systemd/system/quorinservice.service           the confined unit
# The maintainer scripts in packaging/deb create the system user quorin (in
# the group dialout), give it /opt/quorin, and enable and start the unit
# where systemd runs. Built by scripts/package.
set(QUORIN_PROGRAM_DIR opt/quorin)
install(TARGETS quorinservice RUNTIME DESTINATION ${QUORIN_PROGRAM_DIR})
if(TARGET quorinedit)
  install(TARGETS quorinedit RUNTIME DESTINATION ${QUORIN_PROGRAM_DIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vaga.ini DESTINATION etc/quorin)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK /etc/quorin/vaga.ini ${CMAKE_BINARY_DIR}/packaging/vaga.ini SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vaga.ini DESTINATION ${QUORIN_PROGRAM_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorinservice.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright DESTINATION usr/share/doc/quorin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/lintian-overrides
  DESTINATION usr/share/lintian/overrides RENAME quorin)
# Debian wants a compressed changelog in every package.
set(QUORIN_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${QUORIN_CHANGELOG}
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/deb/changelog > ${QUORIN_CHANGELOG}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/deb/changelog)
add_custom_target(quorin_changelog ALL DEPENDS ${QUORIN_CHANGELOG})
install(FILES ${QUORIN_CHANGELOG} DESTINATION usr/share/doc/quorin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Quorin developers <quorin@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "weighing-scale data logger service and its settings editor")
# The long description below the summary line (CPack indents its lines).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quorinservice reads an industrial weighing scale over RS232 or TCP and
stores one record per weighing into a workbook (.xlsx, .xls, .ods or text)
or a MySQL/MariaDB table. quorinedit edits its settings (vaga.ini) and
tests the link live.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The MySQL client library is loaded at run time, when the target needs it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libmariadb3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
  ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
  ${CMAKE_SOURCE_DIR}/packaging/deb/postrm
  ${CMAKE_SOURCE_DIR}/packaging/deb/conffiles)
include(CPack)
