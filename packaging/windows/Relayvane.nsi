; The setup program of Relayvane (scripts/package-windows): the desktop program
; relayvane-desktop.exe and the console relay relayvane.exe under Program Files, their settings
; folder under ProgramData with a commented settings file that Users may change, Start-menu
; entries, and two components: the Windows service (installed and started unless deselected or
; /NOSERVICE is given) and the desktop program started at log-on (chosen, or /LOGON). The
; uninstaller stops and removes the service, removes the shortcuts and keeps the settings folder.
;
; makensis -DVERSION=1.1.0 -DPROGRAM=relayvane.exe -DDESKTOP=relayvane-desktop.exe
;          -DSETTINGS=Relayvane.ini -DOUTFILE=setup.exe
;
; Silent: setup.exe /S [/NOSERVICE] [/LOGON] [/D=C:\Program Files\Relayvane]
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

; A running desktop program can be neither replaced nor deleted, so it is closed first. Windows
; lets no one open a running program's file for writing, which is how it is told. Silent: exit
; status 3, nothing changed.
!macro CloseDesktopFirst
  ${If} ${FileExists} "$INSTDIR\relayvane-desktop.exe"
    ${Do}
      ClearErrors
      FileOpen $0 "$INSTDIR\relayvane-desktop.exe" a
      ${IfNot} ${Errors}
        FileClose $0
        ${Break}
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "The Relayvane desktop program is running. Close its window (the close box), then press Retry." /SD IDCANCEL IDRETRY desktop_retry
      SetErrorLevel 3
      Quit
      desktop_retry:
    ${Loop}
  ${EndIf}
!macroend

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
  !insertmacro CloseDesktopFirst
  ; A service of an earlier installation runs the program about to be replaced.
  ${If} ${FileExists} "$INSTDIR\relayvane.exe"
    DetailPrint "Stopping and removing the service of the earlier installation"
    nsExec::ExecToLog '"$INSTDIR\relayvane.exe" --uninstall-service'
    Pop $0
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "/oname=relayvane.exe" "${PROGRAM}"
  File "/oname=relayvane-desktop.exe" "${DESKTOP}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The settings folder keeps a settings file that is there already; the sample is always fresh.
  CreateDirectory "$Settings"
  SetOutPath "$Settings"
  SetOverwrite off
  File "/oname=Relayvane.ini" "${SETTINGS}"
  SetOverwrite on
  File "/oname=Relayvane.sample.ini" "${SETTINGS}"
  ; The desktop program saves its dialogs into the settings file as the user who runs it: Users
  ; may change the folder's files (the file is replaced through a new one beside it).
  DetailPrint "Letting Users change the files of $Settings"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$Settings" /grant *S-1-5-32-545:(OI)(CI)M'
  Pop $0

  ; The Start menu: the desktop program and the relay in a console, both started in the settings
  ; folder (the working folder of a shortcut is the output path when it is made), the settings
  ; folder, the uninstaller.
  CreateDirectory "$SMPROGRAMS\Relayvane"
  CreateShortcut "$SMPROGRAMS\Relayvane\Relayvane.lnk" "$INSTDIR\relayvane-desktop.exe"
  CreateShortcut "$SMPROGRAMS\Relayvane\Relayvane console.lnk" "$INSTDIR\relayvane.exe"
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

; A shortcut in the user's Startup folder rather than a Run value: a Run command starts in the
; system folder, and the desktop program reads its settings file from its working folder, which
; only a shortcut sets. The user's own folder, as a Run value of the user would be: a relay per
; user who logs on would fight over the ports.
Section /o "Start at log-on" SecLogOn
  SetShellVarContext current
  SetOutPath "$Settings"
  CreateShortcut "$SMSTARTUP\Relayvane.lnk" "$INSTDIR\relayvane-desktop.exe"
  SetShellVarContext all
SectionEnd

LangString DESC_SecProgram ${LANG_ENGLISH} "The desktop program (a tray icon with its log window and settings dialogs), the console relay, a settings folder under ProgramData and Start-menu entries."
LangString DESC_SecService ${LANG_ENGLISH} "Run the relay as the Windows service Relayvane, started now and at every boot, as the account LocalService."
LangString DESC_SecLogOn ${LANG_ENGLISH} "Start the desktop program when you log on. Not with the service, which holds the same ports."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} $(DESC_SecProgram)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} $(DESC_SecService)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecLogOn} $(DESC_SecLogOn)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  SetRegView 64
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOSERVICE" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecService}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/LOGON" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecLogOn}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  !insertmacro CloseDesktopFirst
  DetailPrint "Stopping and removing the service Relayvane"
  nsExec::ExecToLog '"$INSTDIR\relayvane.exe" --uninstall-service'
  Pop $0
  Delete "$INSTDIR\relayvane.exe"
  Delete "$INSTDIR\relayvane-desktop.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir /r "$SMPROGRAMS\Relayvane"
  SetShellVarContext current
  Delete "$SMSTARTUP\Relayvane.lnk"
  SetShellVarContext all
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The settings folder under ProgramData stays: settings, database paths and logs are the site's.
SectionEnd
