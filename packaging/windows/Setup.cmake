# The Windows setup program (scripts/package-windows): relayvane.exe and relayvane-desktop.exe,
# stripped, and the sample settings file packed by NSIS into Relayvane-<version>-setup.exe in the
# build folder. Built on request only (target relayvane_setup), not with every build.
find_program(RELAYVANE_MAKENSIS makensis NO_CMAKE_FIND_ROOT_PATH)
if(RELAYVANE_MAKENSIS)
  set(RELAYVANE_SETUP ${CMAKE_BINARY_DIR}/Relayvane-${PROJECT_VERSION}-setup.exe)
  set(_setup ${CMAKE_BINARY_DIR}/setup)
  add_custom_command(OUTPUT ${RELAYVANE_SETUP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_setup}
    COMMAND ${CMAKE_STRIP} -o ${_setup}/relayvane.exe $<TARGET_FILE:relayvane>
    COMMAND ${CMAKE_STRIP} -o ${_setup}/relayvane-desktop.exe $<TARGET_FILE:relayvane_desktop>
    COMMAND ${RELAYVANE_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DPROGRAM=${_setup}/relayvane.exe
      -DDESKTOP=${_setup}/relayvane-desktop.exe
      -DSETTINGS=${CMAKE_CURRENT_LIST_DIR}/Relayvane.ini -DOUTFILE=${RELAYVANE_SETUP}
      ${CMAKE_CURRENT_LIST_DIR}/Relayvane.nsi
    DEPENDS relayvane relayvane_desktop ${CMAKE_CURRENT_LIST_DIR}/Relayvane.nsi ${CMAKE_CURRENT_LIST_DIR}/Relayvane.ini
    VERBATIM)
  add_custom_target(relayvane_setup DEPENDS ${RELAYVANE_SETUP})
endif()
