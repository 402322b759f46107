; The Windows installer: per user, no administrator. Installs sorvel-agent.exe (the notification-area
; agent) and sorvel-agent-headless.exe, a Start-menu entry, the sorvel: link scheme and an
; uninstaller that removes all of it. Start at login is the page's "Launch on startup" box: the
; installer does not write the Run value, so the box (which shows the value) and it always agree. The uninstaller leaves the user's settings,
; sign-in and logs unless asked: the "Remove my settings and sign-in" box, or /PURGE when silent.
;
; makensis -DVERSION=<version> -DBIN_DIR=<folder of the .exe files> -DICON=<.ico> -DOUT_FILE=<setup.exe>
;          [-DSIGN_COMMAND=<script that signs the file it is given in place>]
;   Silent: setup.exe /S        uninstall.exe /S [/PURGE]

; A 64-bit installer for a 64-bit agent (and Wine without its 32-bit half runs it).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!define APP_ID "com.sorvel.agent"
!define APP_NAME "Sorvel Agent"
!define EXE "sorvel-agent.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SCHEME_KEY "Software\Classes\sorvel"
; The hidden window of the running agent's notification icon: WM_CLOSE ends the agent.
!define AGENT_WINDOW_CLASS "SorvelAgentNotifyIcon"

Name "${APP_NAME}"
OutFile "${OUT_FILE}"
; The uninstaller is signed as it is written, before it goes into the installer; the installer
; once it is made.
!ifdef SIGN_COMMAND
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
  !finalize '"${SIGN_COMMAND}" "%1"' = 0
!endif
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "Sorvel"
VIAddVersionKey /LANG=1033 "LegalCopyright" "© Sorvel"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
; No description box: the list then has the page's whole width, and "Remove my settings and
; sign-in" is shown whole.
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends a running agent so that its files can be replaced or removed; waits up to 10 s.
!macro CLOSE_AGENT
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${AGENT_WINDOW_CLASS}"
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
    Sleep 200
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 50
!macroend

; The agent's process may outlive its window for a moment, and its .exe cannot go while it runs:
; tries for up to 10 s.
!macro REMOVE_AGENT_EXE
  StrCpy $1 0
  ${DoWhile} ${FileExists} "$INSTDIR\${EXE}"
    Delete "$INSTDIR\${EXE}"
    ${If} ${FileExists} "$INSTDIR\${EXE}"
      Sleep 200
    ${EndIf}
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 50
!macroend

Section "Install"
  !insertmacro CLOSE_AGENT
  !insertmacro REMOVE_AGENT_EXE
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\sorvel-agent.exe"
  File "${BIN_DIR}\sorvel-agent-headless.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  ; The same values the agent writes at each start (it keeps them naming where it runs from).
  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:${APP_NAME}"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Sorvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Off unless chosen: a reinstall keeps the user signed in with the same settings. Runs first,
; while the agent's .exe is still there to take its secrets out of the Credential Manager.
Section /o "un.Remove my settings and sign-in" SecUserData
  !insertmacro CLOSE_AGENT
  ExecWait '"$INSTDIR\${EXE}" --remove-credentials' $0
  ${If} $0 != 0
    DetailPrint "The sign-in could not be removed from the Credential Manager ($0)."
  ${EndIf}
  RMDir /r "$APPDATA\${APP_ID}"
  RMDir /r "$LOCALAPPDATA\${APP_ID}"
SectionEnd

Section "un.${APP_NAME}" SecProgram
  SectionIn RO
  !insertmacro CLOSE_AGENT
  !insertmacro REMOVE_AGENT_EXE
  Delete "$INSTDIR\sorvel-agent-headless.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${SCHEME_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The uninstaller's sections hold no files, so their sizes (the space the page shows) are what
; each removes, measured when it starts.
!macro UN_FOLDER_KB FOLDER
  ${If} ${FileExists} "${FOLDER}\*.*"
    ${GetSize} "${FOLDER}" "/S=0K" $3 $4 $5
    IntOp $2 $2 + $3
  ${EndIf}
!macroend

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecUserData}
  ${EndIf}
  StrCpy $2 0
  !insertmacro UN_FOLDER_KB "$INSTDIR"
  SectionSetSize ${SecProgram} $2
  StrCpy $2 0
  !insertmacro UN_FOLDER_KB "$APPDATA\${APP_ID}"
  !insertmacro UN_FOLDER_KB "$LOCALAPPDATA\${APP_ID}"
  SectionSetSize ${SecUserData} $2
FunctionEnd
