; Nalfor's Windows installer: per user, without elevation, into
; %LOCALAPPDATA%\Programs\Nalfor. Built by scripts/package.sh:
;   makensis -NOCD -DVERSION=2.72 -DVERSION_FULL=2.72.0.0 -DSTAGE=<folder> \
;     -DICON=<nalfor.ico> -DOUTFILE=<setup.exe> nalfor.nsi
; STAGE holds Nalfor.exe, icons\ and the licence notices.
;
; Command line: /S silent, /D=<folder> the installation folder (last, unquoted),
; /AUTOSTART=yes|no start at sign-in (default: as it was, off for a first
; install). The uninstaller takes /S, and /DELETEDATA to delete the user's
; settings, history and models without asking (otherwise it asks, and a silent
; run keeps them).

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Nalfor"
!define EXE "Nalfor.exe"
!define UNINSTALLER "Uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Nalfor"
; The value that the tray's "Start Nalfor when I sign in" item writes.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Nalfor"
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; The running program holds this mutex for its whole life, and quits when this
; event is set (both in the session's namespace).
!define INSTANCE_MUTEX "Local\NalforWindowsSingleInstance"
!define QUIT_EVENT "Local\NalforQuitRequest"
!define SYNCHRONIZE 0x00100000
; How long a running Nalfor is given to quit: 150 checks, 200 ms apart.
!define QUIT_CHECKS 150

; With a signing command (scripts/package.sh gives one when it signs), the
; uninstaller that the installer carries is signed as it is made.
!ifdef SIGN_FILE
  !uninstfinalize `${SIGN_FILE} "%1"` = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_FULL}"
VIFileVersion "${VERSION_FULL}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION_FULL}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION_FULL}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 The Nalfor developers"

Var Autostart   ; 1: start at sign-in
Var WasRunning  ; 1: a running Nalfor was asked to quit

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Launch Nalfor"
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchNalfor
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Start Nalfor when I sign in"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION AutostartChecked
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE FinishLeave
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

; Asks a running Nalfor to quit and waits until its instance mutex is gone.
; Sets $WasRunning. Never kills it: when it does not quit, the user is asked to
; quit it from the tray and retry; a silent run gives up (exit code 2).
!macro QUIT_RUNNING_NALFOR un
Function ${un}QuitRunningNalfor
  Push $0
  Push $1
  Push $2
  StrCpy $WasRunning 0
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${INSTANCE_MUTEX}") p.r0'
  ${If} $0 P= 0
    Goto done
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r0)'
  StrCpy $WasRunning 1
  DetailPrint "Asking Nalfor to quit..."
  ; Created here as well, so that a program still starting finds the request
  ; waiting for it.
  System::Call 'kernel32::CreateEventW(p 0, i 0, i 0, w "${QUIT_EVENT}") p.r1'
  retry:
    System::Call 'kernel32::SetEvent(p r1)'
    StrCpy $2 0
    ${Do}
      Sleep 200
      System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${INSTANCE_MUTEX}") p.r0'
      ${If} $0 P= 0
        ${ExitDo}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r0)'
      IntOp $2 $2 + 1
    ${LoopUntil} $2 >= ${QUIT_CHECKS}
    ${If} $0 P<> 0
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Nalfor is still running. Quit it from its tray menu, then choose Retry." /SD IDCANCEL IDRETRY retry
      System::Call 'kernel32::CloseHandle(p r1)'
      SetErrorLevel 2
      Quit
    ${EndIf}
  System::Call 'kernel32::CloseHandle(p r1)'
  done:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro QUIT_RUNNING_NALFOR ""
!insertmacro QUIT_RUNNING_NALFOR "un."

; Start at sign-in, as the tray item keeps it: on means a non-empty Run value.
!macro AUTOSTART_ENABLED un
Function ${un}AutostartEnabled
  Push $0
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} ${Errors}
  ${OrIf} $0 == ""
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Exch $0
FunctionEnd
!macroend
!insertmacro AUTOSTART_ENABLED ""

; Writes or deletes the Run value as $Autostart says. The value is what the tray
; item writes: the executable's full path in double quotation marks.
Function ApplyAutostart
  ${If} $Autostart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
FunctionEnd

Function .onInit
  Call AutostartEnabled
  Pop $Autostart
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART=" $1
  ${IfNot} ${Errors}
    ${If} $1 == "yes"
    ${OrIf} $1 == "1"
      StrCpy $Autostart 1
    ${ElseIf} $1 == "no"
    ${OrIf} $1 == "0"
      StrCpy $Autostart 0
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Nalfor" SecMain
  SectionIn RO
  Call QuitRunningNalfor

  ; Program files only: settings, history and models live in the user's
  ; profile (%APPDATA%\Nalfor, %LOCALAPPDATA%\Nalfor) and are never touched.
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
  SetOutPath "$INSTDIR\icons"
  File "${STAGE}\icons\*.png"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 \
    SW_SHOWNORMAL "" "Push-to-talk dictation"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  Call ApplyAutostart
  ; A silent upgrade puts back the instance that it closed.
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
    Call LaunchNalfor
  ${EndIf}
SectionEnd

Function LaunchNalfor
  Exec '"$INSTDIR\${EXE}"'
FunctionEnd

Function AutostartChecked
  ; FinishLeave has applied the box's state already.
FunctionEnd

Function FinishShow
  ${If} $Autostart == 1
    SendMessage $mui.FinishPage.ShowReadme ${BM_SETCHECK} ${BST_CHECKED} 0
  ${Else}
    SendMessage $mui.FinishPage.ShowReadme ${BM_SETCHECK} ${BST_UNCHECKED} 0
  ${EndIf}
FunctionEnd

Function FinishLeave
  SendMessage $mui.FinishPage.ShowReadme ${BM_GETCHECK} 0 0 $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $Autostart 1
  ${Else}
    StrCpy $Autostart 0
  ${EndIf}
  Call ApplyAutostart
FunctionEnd

Section "Uninstall"
  Call un.QuitRunningNalfor

  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\icons\nalfor-tray-32.png"
  Delete "$INSTDIR\icons\nalfor-tray-48.png"
  Delete "$INSTDIR\icons\nalfor.png"
  RMDir "$INSTDIR\icons"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: a folder chosen with /D may hold other things.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${RUN_VALUE}"

  ; The user's data stays unless the user says otherwise (or /DELETEDATA does).
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DELETEDATA" $1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also delete your Nalfor settings, transcription history and downloaded speech models?" \
      /SD IDNO IDNO keep
  ${EndIf}
  RMDir /r "$APPDATA\${PRODUCT}"
  RMDir /r "$LOCALAPPDATA\${PRODUCT}"
  keep:

  ; Last: the entry disappears from "Installed apps" once everything else is done.
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
