# The Debian packages (scripts/package), one per install component:
# - relayvane (component relayvane): the relay, which links no window toolkit, the systemd unit,
#   the manual page, the documentation, and maintainer scripts that create the service account
#   and /var/lib/relayvane, the service's working directory that holds the settings file;
# - relayvane-desktop (component desktop, with Qt): the desktop program, its manual page, its
#   menu entry and icon (installed by app/desktop), depending on relayvane.

set(RELAYVANE_MAINTAINER "Relayvane maintainers <maintainers@relayvane.example>")

# Debian wants the manual pages and the changelog compressed with gzip -9n (no name, no time
# stamp, so the same sources give the same package).
set(_packaging ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_packaging}/changelog @ONLY)
set(_manuals relayvane)
if(RELAYVANE_WITH_QT)
  list(APPEND _manuals relayvane-desktop)
endif()
set(_compressed ${_packaging}/changelog.gz)
add_custom_command(OUTPUT ${_packaging}/changelog.gz
  COMMAND gzip -9n -c ${_packaging}/changelog > ${_packaging}/changelog.gz
  DEPENDS ${_packaging}/changelog)
foreach(_manual IN LISTS _manuals)
  add_custom_command(OUTPUT ${_packaging}/${_manual}.1.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/${_manual}.1 > ${_packaging}/${_manual}.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${_manual}.1)
  list(APPEND _compressed ${_packaging}/${_manual}.1.gz)
endforeach()
add_custom_target(relayvane_package_docs ALL DEPENDS ${_compressed})

# A stripped install (the package's) also drops the compiler's notes, as Debian's own tools do.
function(relayvane_strip_notes program component)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
    \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program} COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
endfunction()

relayvane_strip_notes(relayvane relayvane)
install(FILES ${PROJECT_SOURCE_DIR}/app/relayvane.service DESTINATION lib/systemd/system COMPONENT relayvane)
install(FILES ${_packaging}/relayvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT relayvane)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME relayvane COMPONENT relayvane)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${_packaging}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT relayvane)
# The reference pages that the README links, at the same place relative to it.
file(GLOB _relayvane_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${_relayvane_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT relayvane)
if(RELAYVANE_WITH_QT)
  relayvane_strip_notes(relayvane-desktop desktop)
  install(FILES ${_packaging}/relayvane-desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides-desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME relayvane-desktop COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_packaging}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/relayvane-desktop COMPONENT desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME relayvane)
set(CPACK_PACKAGE_VENDOR "Relayvane")
set(CPACK_PACKAGE_CONTACT ${RELAYVANE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL relayvane)
if(RELAYVANE_WITH_QT)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
# Each description's first line is its package's summary; lines of at most 80 characters, an
# empty line between paragraphs.
set(_about
  "Relayvane watches the database of an access-control or time-attendance"
  "installation for new rows and forwards each one, as one line of text, to every"
  "TCP client routed for the row's controller and door, and optionally publishes"
  "it into an MQTT broker.")
string(JOIN "\n" CPACK_COMPONENT_RELAYVANE_DESCRIPTION
  "Forwards new attendance and access-control rows to TCP clients"
  ${_about}
  ""
  "It reads SQLite attendance databases directly and SQL Server access-control"
  "databases through ODBC (FreeTDS). It runs headless, as a sandboxed systemd"
  "service, and needs no desktop; the tray program is in relayvane-desktop.")
string(JOIN "\n" CPACK_COMPONENT_DESKTOP_DESCRIPTION
  "Desktop tray program of the Relayvane event relay"
  ${_about}
  ""
  "This package holds the desktop program (Qt): the relay with a window behind an"
  "icon in the notification area, to run, stop and configure it, and its log.")
set(CPACK_DEBIAN_RELAYVANE_PACKAGE_NAME relayvane)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME relayvane-desktop)
# One source: the desktop package's changelog is the relay's.
set(CPACK_DEBIAN_RELAYVANE_PACKAGE_SOURCE relayvane)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SOURCE relayvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RELAYVANE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd for the service account.
set(CPACK_DEBIAN_RELAYVANE_PACKAGE_DEPENDS "passwd")
# The ODBC drivers that dbtype=0 settings name: FreeTDS for SQL Server, SQLite3 for trying it.
set(CPACK_DEBIAN_RELAYVANE_PACKAGE_RECOMMENDS "tdsodbc, libsqliteodbc")
set(CPACK_DEBIAN_RELAYVANE_PACKAGE_SUGGESTS "sqlite3, relayvane-desktop")
# The desktop program of the same build, beside the relay's documentation and service.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "relayvane (= ${PROJECT_VERSION})")
# Up to 1.0.0 one package held the desktop program's menu entry and icons.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_BREAKS "relayvane (<< 1.1.0)")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_REPLACES "relayvane (<< 1.1.0)")
set(CPACK_DEBIAN_RELAYVANE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
