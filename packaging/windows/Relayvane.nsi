; The setup program of relayvane.exe (scripts/package-windows): the program under Program Files,
; its settings folder under ProgramData with a commented settings file, a Start-menu entry, and
; the Windows service (a component, installed and started unless deselected or /NOSERVICE is
; given). The uninstaller stops and removes the service and keeps the settings folder.
;
; makensis -DVERSION=1.0.0 -DPROGRAM=relayvane.exe -DSETTINGS=Relayvane.ini -DOUTFILE=setup.exe
;
; Silent: setup.exe /S [/NOSERVICE] [/D=C:\Program Files\Relayvane]
;         "C:\Program Files\Relayvane\uninstall.exe" /S _?=C:\Program Files\Relayvane
; (without _?= a silent uninstaller returns at once, while a copy of it goes on working).

; Windows has no 32-bit stub on a 64-bit-only system (nor does 64-bit Wine).
Unicode true
Target amd64-unicode

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Relayvane"

Name "Relayvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Relayvane"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

; The settings folder: ProgramData\Relayvane (the all-users application data).
Var Settings

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Relayvane" SecProgram
  SectionIn RO
  SetShellVarContext all
  StrCpy $Settings "$APPDATA\Relayvane"
  ; A service of an earlier installation runs the program about to be replaced.
  ${If} ${FileExists} "$INSTDIR\relayvane.exe"
    DetailPrint "Stopping and removing the service of the earlier installation"
    nsExec::ExecToLog '"$INSTDIR\relayvane.exe" --uninstall-service'
    Pop $0
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "/oname=relayvane.exe" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The settings folder keeps a settings file that is there already; the sample is always fresh.
  CreateDirectory "$Settings"
  SetOutPath "$Settings"
  SetOverwrite off
  File "/oname=Relayvane.ini" "${SETTINGS}"
  SetOverwrite on
  File "/oname=Relayvane.sample.ini" "${SETTINGS}"

  ; The Start menu: the relay in a console, started in the settings folder (the working folder
  ; of a shortcut is the output path when it is made), the settings folder, the uninstaller.
  CreateDirectory "$SMPROGRAMS\Relayvane"
  CreateShortcut "$SMPROGRAMS\Relayvane\Relayvane.lnk" "$INSTDIR\relayvane.exe"
  CreateShortcut "$SMPROGRAMS\Relayvane\Relayvane settings folder.lnk" "$Settings"
  CreateShortcut "$SMPROGRAMS\Relayvane\Uninstall Relayvane.lnk" "$INSTDIR\uninstall.exe"

  ; Apps and features.
  SetRegView 64
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Relayvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Relayvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\relayvane.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Windows service" SecService
  DetailPrint "Installing the service Relayvane (settings folder $Settings)"
  nsExec::ExecToLog '"$INSTDIR\relayvane.exe" --install-service "$Settings"'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "The service Relayvane could not be installed (see the details)." /SD IDOK
    SetErrorLevel 2
    Return
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\sc.exe" start Relayvane'
  Pop $0
SectionEnd

LangString DESC_SecProgram ${LANG_ENGLISH} "relayvane.exe, a settings folder under ProgramData and a Start-menu entry."
LangString DESC_SecService ${LANG_ENGLISH} "Run the relay as the Windows service Relayvane, started now and at every boot, as the account LocalService."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} $(DESC_SecProgram)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} $(DESC_SecService)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  SetRegView 64
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOSERVICE" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecService}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  DetailPrint "Stopping and removing the service Relayvane"
  nsExec::ExecToLog '"$INSTDIR\relayvane.exe" --uninstall-service'
  Pop $0
  Delete "$INSTDIR\relayvane.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir /r "$SMPROGRAMS\Relayvane"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The settings folder under ProgramData stays: settings, database paths and logs are the site's.
SectionEnd
