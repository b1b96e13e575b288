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
