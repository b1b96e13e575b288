; The SORBEL installer for 64-bit Windows, built by scripts/build-windows.sh:
;   makensis -DVERSION=1.0.0.1 -DBIN=<build>/bin -DROOT=<source> -DOUTFILE=<setup.exe> sorbel.nsi
; It installs sorbel.exe, sorbel-cli.exe, sample.hex and the help page under Program Files\SORBEL,
; a Start menu entry and an uninstaller listed under installed apps. No sorbel.ini is installed,
; so an installed copy keeps its settings in %APPDATA%\SORBEL, which the uninstaller leaves.
; /S installs (and uninstalls) silently. An upgrade goes where the installed copy is (its
; uninstall entry's InstallLocation) unless /D= names another folder. A downgrade asks first;
; silently it is refused (exit 2, nothing changed) unless /ALLOWDOWNGRADE is given.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\SORBEL"

Name "SORBEL ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\SORBEL"
; An installed copy's folder wins over the default (a /D= given still wins over both).
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "SORBEL"
VIAddVersionKey /LANG=1033 "FileDescription" "SORBEL setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Apache License 2.0"

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"

; Running copies: a program file of the installed copy that cannot be opened for writing
; without sharing (error 32) is running. Interactive: asked to close it, then checked again;
; silent: exit 3 and nothing changed. Never a mix of versions in the folder.
!macro WAIT_FOR_CLOSED prefix
Function ${prefix}WaitForClosed
  again:
    StrCpy $R1 ""
    ${If} ${FileExists} "$INSTDIR\sorbel.exe"
        System::Call 'kernel32::CreateFileW(w "$INSTDIR\sorbel.exe", i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .r8 ?e'
        Pop $9
        ${If} $8 == -1
        ${AndIf} $9 == 32
            StrCpy $R1 "sorbel.exe"
        ${ElseIf} $8 != -1
            System::Call 'kernel32::CloseHandle(p r8)'
        ${EndIf}
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\sorbel-cli.exe"
        System::Call 'kernel32::CreateFileW(w "$INSTDIR\sorbel-cli.exe", i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .r8 ?e'
        Pop $9
        ${If} $8 == -1
        ${AndIf} $9 == 32
            StrCpy $R1 "$R1 sorbel-cli.exe"
        ${ElseIf} $8 != -1
            System::Call 'kernel32::CloseHandle(p r8)'
        ${EndIf}
    ${EndIf}
    ${If} $R1 == ""
        Return
    ${EndIf}
    IfSilent 0 ask
    SetErrorLevel 3
    Quit
  ask:
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "SORBEL is running from $INSTDIR ($R1).$\r$\nClose it, then choose Retry." \
        IDRETRY again
    Quit
FunctionEnd
!macroend
!insertmacro WAIT_FOR_CLOSED ""
!insertmacro WAIT_FOR_CLOSED "un."

Function un.onInit
    Call un.WaitForClosed
FunctionEnd

Function .onInit
    SetRegView 64
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    ${If} $0 != ""
        ; 1: the installed copy is newer than this one.
        ${VersionCompare} "$0" "${VERSION}" $1
        ${If} $1 == 1
            ${GetParameters} $2
            ClearErrors
            ${GetOptions} "$2" "/ALLOWDOWNGRADE" $3
            ${IfNot} ${Errors}
                Return
            ${EndIf}
            IfSilent 0 ask
            SetErrorLevel 2
            Quit
          ask:
            MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
                "SORBEL $0 is installed, newer than this SORBEL ${VERSION}.$\r$\nInstall the older version over it?" \
                IDYES +2
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles
LicenseData "${ROOT}/LICENSE"

Section "SORBEL"
    SetShellVarContext all
    ; $INSTDIR is known only now (the directory page, /D=, the installed copy's folder).
    Call WaitForClosed
    SetOutPath "$INSTDIR"
    File "${BIN}/sorbel.exe"
    File "${BIN}/sorbel-cli.exe"
    File "${BIN}/sample.hex"
    File "${BIN}/sorbel.html"
    File "${ROOT}/LICENSE"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortCut "$SMPROGRAMS\SORBEL.lnk" "$INSTDIR\sorbel.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "SORBEL"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "SORBEL"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\sorbel.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    Delete "$INSTDIR\sorbel.exe"
    Delete "$INSTDIR\sorbel-cli.exe"
    Delete "$INSTDIR\sample.hex"
    Delete "$INSTDIR\sorbel.html"
    Delete "$INSTDIR\LICENSE"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\SORBEL.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
