# The Debian package (scripts/package): the program, its desktop entry and icon (installed by
# app/), the systemd unit, the manual page, and maintainer scripts that create the service
# account and /var/lib/relayvane, the service's working directory that holds the settings file.

set(RELAYVANE_MAINTAINER "Relayvane maintainers <maintainers@relayvane.example>")

# Debian wants the manual page and the changelog compressed with gzip -9n (no name, no time
# stamp, so the same sources give the same package).
set(_packaging ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_packaging}/changelog @ONLY)
add_custom_command(OUTPUT ${_packaging}/relayvane.1.gz ${_packaging}/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/relayvane.1 > ${_packaging}/relayvane.1.gz
  COMMAND gzip -9n -c ${_packaging}/changelog > ${_packaging}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/relayvane.1 ${_packaging}/changelog)
add_custom_target(relayvane_package_docs ALL
  DEPENDS ${_packaging}/relayvane.1.gz ${_packaging}/changelog.gz)

# A stripped install (the package's) also drops the compiler's notes, as Debian's own tools do.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
    \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/relayvane COMMAND_ERROR_IS_FATAL ANY)
endif()")
install(FILES ${PROJECT_SOURCE_DIR}/app/relayvane.service DESTINATION lib/systemd/system)
install(FILES ${_packaging}/relayvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME relayvane)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${_packaging}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The reference pages that the README links, at the same place relative to it.
file(GLOB _relayvane_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${_relayvane_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME relayvane)
set(CPACK_PACKAGE_VENDOR "Relayvane")
set(CPACK_PACKAGE_CONTACT ${RELAYVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Forwards new attendance and access-control rows to TCP clients")
# Lines of at most 80 characters; an empty line separates paragraphs.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Relayvane watches the database of an access-control or time-attendance"
  "installation for new rows and forwards each one, as one line of text, to every"
  "TCP client routed for the row's controller and door, and optionally publishes"
  "it into an MQTT broker."
  ""
  "It reads SQLite attendance databases directly and SQL Server access-control"
  "databases through ODBC (FreeTDS). It runs as a desktop tray program or as a"
  "sandboxed headless systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd for the service account.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The ODBC drivers that dbtype=0 settings name: FreeTDS for SQL Server, SQLite3 for trying it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tdsodbc, libsqliteodbc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
