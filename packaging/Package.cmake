# The Debian package (scripts/package): the program, its desktop entry and icon (installed by
# app/), the systemd unit, and maintainer scripts that create the service account and
# /var/lib/relayvane, the service's working directory that holds the settings file.

install(FILES ${PROJECT_SOURCE_DIR}/app/relayvane.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME relayvane)
set(CPACK_PACKAGE_VENDOR "Relayvane")
set(CPACK_PACKAGE_CONTACT "Relayvane maintainers <relayvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Forwards new attendance and access-control rows to TCP clients")
set(CPACK_PACKAGE_DESCRIPTION
  "Relayvane watches the database of an access-control or time-attendance installation for new rows and forwards each one, as one line of text, to every TCP client routed for the row's controller and door. It runs as a desktop tray program or as a headless systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd for the service account.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tdsodbc, sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
