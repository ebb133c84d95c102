; The Windows installer: a per-user install (no administrator) of the
; packaged program, its web page, icons and public configuration, a Start
; menu entry and an uninstaller listed in Settings, Apps. Built by
; scripts/win_installer.sh, which passes the defines below.
;   VERSION  the program's version       STAGE  the folder holding the files
;   OUTFILE  the installer to write
; A 64-bit installer for the 64-bit program (Wine here runs no 32-bit code).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
Name "Vexmoor"
OutFile "${OUTFILE}"
Icon "${STAGE}\vexmoor.ico"
UninstallIcon "${STAGE}\vexmoor.ico"
InstallDir "$LOCALAPPDATA\Programs\Vexmoor"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vexmoor"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Vexmoor"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${STAGE}\vexmoor.exe"
  File "${STAGE}\config.json"
  File "${STAGE}\vexmoor.ico"
  SetOutPath "$INSTDIR\packaging\icons"
  File "${STAGE}\packaging\icons\*.png"
  SetOutPath "$INSTDIR\web\dist"
  File /r "${STAGE}\web\dist\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Vexmoor.lnk" "$INSTDIR\vexmoor.exe" "" "$INSTDIR\vexmoor.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Vexmoor"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Vexmoor"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vexmoor.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer put there and nothing else: the board's data
; (%LOCALAPPDATA%\Vexmoor) is the user's and stays.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Vexmoor.lnk"
  Delete "$INSTDIR\vexmoor.exe"
  Delete "$INSTDIR\config.json"
  Delete "$INSTDIR\vexmoor.ico"
  RMDir /r "$INSTDIR\packaging"
  RMDir /r "$INSTDIR\web"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
