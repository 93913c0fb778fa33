; The Windows installer of the launcher, built by scripts/package-windows.sh:
;   makensis -DVERSION=... -DSTAGE=... -DFILES=... -DICON=... -DOUTFILE=... [-DSIGN=...] scripts/windows-installer.nsi
; STAGE is the installation folder as it ships. FILES lists its files and
; folders, one `!insertmacro VELMORA_FILE "..."` or VELMORA_FOLDER line each,
; relative to the installation folder; the script gives the two macros their
; meaning each time it includes the list: the uninstaller deletes exactly what
; was installed, and an upgrade first makes sure that none of it is in use.
; SIGN, when given, is a command that signs the file named after it in place:
; the installer and the uninstaller are signed as they are written.
;
; Per user by default (the user's programs folder, HKCU, no elevation);
; /ALLUSERS installs for all users (Program Files, HKLM), /CURRENTUSER insists
; on per user; without either an existing installation's mode is kept.
; Exit codes beside NSIS's own (1 cancelled, 2 failed): 3 the launcher is
; running, 4 a newer version is installed (a downgrade, refused with /S),
; 5 an installation for all users without administrator rights.
Target amd64-unicode
Unicode true
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define APP_NAME "Velmora 登录器"
!define PUBLISHER "Velmora"
!define FOLDER_NAME "Velmora Launcher"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoraLauncher"
!define ERROR_RUNNING 3
!define ERROR_DOWNGRADE 4
!define ERROR_NO_ADMIN 5

; ---- What is installed and where ------------------------------------------
; STARTER is what the shortcut and the Apps entry start, relative to $INSTDIR;
; INSTALL_FILES writes the shipped folder. Nothing else in this script knows
; the layout of the installation folder.
!define STARTER "velmora-launcher.exe"
; What the launcher puts beside itself when it updates itself: a folder of each
; version (with its package and staging folder), which of them to start, and
; the lock around both.
!define VERSIONS "app-*"
!define VERSIONS_STATE "launcher-versions.*"
!macro INSTALL_FILES
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*"
!macroend
; ---------------------------------------------------------------------------

!ifdef SIGN
  !finalize `${SIGN} "%1"` = 0
  !uninstfinalize `${SIGN} "%1"` = 0
!endif

Name "${APP_NAME}"
OutFile "${OUTFILE}"
BrandingText "${APP_NAME} ${VERSION}"
; A locked file stops the installation instead of being left at its old version.
AllowSkipFiles off
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Copyright © ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Var AllUsers ; 1: for all users (HKLM, Program Files), 0: for the current user

; Chooses HKCU or HKLM (SHCTX) and the shell folders for the mode.
!macro USE_MODE
  SetRegView 64
  ${If} $AllUsers = 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
!macroend

; Runs this program again with administrator rights, with the same arguments
; and $INSTDIR (INSTDIR_SWITCH: /D= or, for the uninstaller, _?=), waits for it
; and quits with its exit code. When elevation is refused or fails, quits with
; ERROR_NO_ADMIN.
!macro RUN_ELEVATED_AND_QUIT INSTDIR_SWITCH
  ${GetParameters} $R0
  ; Once only: a second run that still lacks the rights gives up.
  ClearErrors
  ${GetOptions} $R0 "/ELEVATED" $R1
  ${IfNot} ${Errors}
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "为所有用户安装或卸载 ${APP_NAME} 需要管理员权限。"
    ${EndIf}
    SetErrorLevel ${ERROR_NO_ADMIN}
    Quit
  ${EndIf}
  StrCpy $R0 '$R0 /ALLUSERS /ELEVATED ${INSTDIR_SWITCH}$INSTDIR'
  ; SHELLEXECUTEINFOW, 64-bit layout: fMask SEE_MASK_NOCLOSEPROCESS|SEE_MASK_NOASYNC,
  ; nShow SW_SHOWNORMAL, hProcess last; the padding is spelt out.
  System::Call '*(i 112, i 0x140, p $HWNDPARENT, w "runas", w "$EXEPATH", w "$R0", p 0, i 1, i 0, p 0, p 0, p 0, p 0, i 0, i 0, p 0, p 0) p .R1'
  System::Call 'shell32::ShellExecuteExW(p R1) i .R2'
  ${If} $R2 = 0
    System::Free $R1
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "为所有用户安装或卸载 ${APP_NAME} 需要管理员权限。"
    ${EndIf}
    SetErrorLevel ${ERROR_NO_ADMIN}
    Quit
  ${EndIf}
  System::Call '*$R1(i, i, p, p, p, p, p, i, i, p, p, p, p, i, i, p, p .R3)'
  System::Free $R1
  System::Call 'kernel32::WaitForSingleObject(p R3, i -1)'
  System::Call 'kernel32::GetExitCodeProcess(p R3, *i .R4)'
  System::Call 'kernel32::CloseHandle(p R3)'
  SetErrorLevel $R4
  Quit
!macroend

Function .onInit
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${Else}
    ClearErrors
    ${GetOptions} $R0 "/CURRENTUSER" $R1
    ${IfNot} ${Errors}
      StrCpy $AllUsers 0
    ${Else}
      ; Neither: upgrade the installation that exists, per user first.
      ReadRegStr $R1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
      ReadRegStr $R2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
      ${If} $R1 == ""
      ${AndIf} $R2 != ""
        StrCpy $AllUsers 1
      ${Else}
        StrCpy $AllUsers 0
      ${EndIf}
    ${EndIf}
  ${EndIf}
  !insertmacro USE_MODE

  ; $INSTDIR is set here only when /D= did not set it.
  ${If} $INSTDIR == ""
    ReadRegStr $INSTDIR SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $INSTDIR == ""
    ${If} $AllUsers = 1
      StrCpy $INSTDIR "$PROGRAMFILES64\${FOLDER_NAME}"
    ${Else}
      GetKnownFolderPath $INSTDIR {5CD7AEE2-2219-4A67-B85D-6C9CE15660CB} ; FOLDERID_UserProgramFiles
      ${If} $INSTDIR == ""
        StrCpy $INSTDIR "$LOCALAPPDATA\Programs"
      ${EndIf}
      StrCpy $INSTDIR "$INSTDIR\${FOLDER_NAME}"
    ${EndIf}
  ${EndIf}

  ${If} $AllUsers = 1
    UserInfo::GetAccountType
    Pop $R1
    ${If} $R1 != "Admin"
      !insertmacro RUN_ELEVATED_AND_QUIT "/D="
    ${EndIf}
  ${EndIf}

  ReadRegStr $R1 SHCTX "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $R1 != ""
    ${VersionCompare} "$R1" "${VERSION}" $R2
    ${If} $R2 = 1
      ${If} ${Silent}
        SetErrorLevel ${ERROR_DOWNGRADE}
        Quit
      ${EndIf}
      ${IfNot} ${Cmd} `MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 \
          "已安装较新的版本 $R1。要换成较旧的版本 ${VERSION} 吗？" IDYES`
        Quit
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

; Sets $R8 to the first installed file in $INSTDIR that cannot be opened for
; writing (a running launcher holds its executable and DLLs), or "".
!macro FIND_FILE_IN_USE
  StrCpy $R8 ""
  !include "${FILES}"
!macroend
!macro VELMORA_FILE path
  ${If} $R8 == ""
  ${AndIf} ${FileExists} "$INSTDIR\${path}"
    ClearErrors
    FileOpen $R9 "$INSTDIR\${path}" a
    ${If} ${Errors}
      StrCpy $R8 "$INSTDIR\${path}"
    ${Else}
      FileClose $R9
    ${EndIf}
  ${EndIf}
!macroend
!macro VELMORA_FOLDER path
!macroend
Function FindFileInUse
  !insertmacro FIND_FILE_IN_USE
FunctionEnd
Function un.FindFileInUse
  !insertmacro FIND_FILE_IN_USE
  ; A version the launcher updated itself to runs from a folder of its own.
  ${If} $R8 == ""
    FindFirst $R6 $R7 "$INSTDIR\${VERSIONS}"
    ${DoWhile} $R7 != ""
      ${If} ${FileExists} "$INSTDIR\$R7\${STARTER}"
        ClearErrors
        FileOpen $R9 "$INSTDIR\$R7\${STARTER}" a
        ${If} ${Errors}
          StrCpy $R8 "$INSTDIR\$R7\${STARTER}"
          ${ExitDo}
        ${EndIf}
        FileClose $R9
      ${EndIf}
      FindNext $R6 $R7
    ${Loop}
    FindClose $R6
  ${EndIf}
FunctionEnd
!macroundef VELMORA_FILE
!macroundef VELMORA_FOLDER

; An upgrade over a running launcher would replace some of its files and not
; others: wait until it is closed, or stop without changing anything.
Function RefuseWhileRunning
  ${Do}
    Call FindFileInUse
    ${If} $R8 == ""
      Return
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel ${ERROR_RUNNING}
      Quit
    ${EndIf}
    ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${APP_NAME}正在运行（$R8 正在使用中）。请关闭它，然后点击“重试”。" IDRETRY`
      Quit
    ${EndIf}
  ${Loop}
FunctionEnd

Function DirectoryLeave
  Call RefuseWhileRunning
FunctionEnd

Section "Install"
  Call RefuseWhileRunning
  !insertmacro INSTALL_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The shortcut of the installers before this one.
  Delete "$SMPROGRAMS\Velmora\Velmora Launcher.lnk"
  RMDir "$SMPROGRAMS\Velmora"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${STARTER}"

  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${STARTER}",0'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $R0
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; ---- The uninstaller --------------------------------------------------------
; /REMOVELOGIN also deletes the saved login without asking; a silent
; uninstallation keeps it otherwise.

Function un.onInit
  SetRegView 64
  ; The mode is the one whose Apps entry names this folder.
  StrCpy $AllUsers 0
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R1 == $INSTDIR
  ${AndIf} $R2 != $INSTDIR
    StrCpy $AllUsers 1
  ${EndIf}
  !insertmacro USE_MODE
  ${If} $AllUsers = 1
    UserInfo::GetAccountType
    Pop $R1
    ${If} $R1 != "Admin"
      !insertmacro RUN_ELEVATED_AND_QUIT "_?="
    ${EndIf}
  ${EndIf}
FunctionEnd

!macro VELMORA_FILE path
  Delete "$INSTDIR\${path}"
!macroend
!macro VELMORA_FOLDER path
  RMDir "$INSTDIR\${path}"
!macroend

Section "Uninstall"
  ; A running launcher would keep the files it holds: stop before removing any.
  Call un.FindFileInUse
  ${If} $R8 != ""
    MessageBox MB_OK|MB_ICONSTOP "${APP_NAME}正在运行（$R8 正在使用中）。请关闭它，然后重新卸载。" /SD IDOK
    SetErrorLevel ${ERROR_RUNNING}
    Quit
  ${EndIf}

  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$SMPROGRAMS\Velmora\Velmora Launcher.lnk"
  RMDir "$SMPROGRAMS\Velmora"
  ; Only what was installed and the versions the launcher added, then the
  ; folders once empty: an installation into a folder of the user's takes
  ; nothing else with it.
  !include "${FILES}"
  FindFirst $R6 $R7 "$INSTDIR\${VERSIONS}"
  ${DoWhile} $R7 != ""
    RMDir /r "$INSTDIR\$R7"
    Delete "$INSTDIR\$R7"
    FindNext $R6 $R7
  ${Loop}
  FindClose $R6
  Delete "$INSTDIR\${VERSIONS_STATE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  ; The key of the installers before this one.
  ${If} $AllUsers = 1
    DeleteRegKey HKLM "Software\Velmora Launcher"
  ${EndIf}

  ; The saved login and the release trust state, of the user who uninstalls.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVELOGIN" $R1
  ${IfNot} ${Errors}
  ${OrIf} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "要同时删除保存的登录信息吗？$\r$\n（$PROFILE\.velmora 中的 token.json 和 release_trust.json）" /SD IDNO IDYES`
    Delete "$PROFILE\.velmora\token.json"
    Delete "$PROFILE\.velmora\release_trust.json"
    ; The launcher's lock on that folder, which it leaves behind.
    Delete "$PROFILE\.velmora\state.lock"
    RMDir "$PROFILE\.velmora"
  ${EndIf}
SectionEnd
