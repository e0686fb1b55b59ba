; The game's Windows installer, in Czech: installs tunelov.exe and tunelov-server.exe for every user of
; the computer into Program Files, with shortcuts, an entry in "Programs and Features", and the
; firewall rules that let a classroom find and join rooms. /S installs (and the uninstaller's /S
; removes) without a question, for a whole room of computers.
;
; Built by packaging/windows/make-installer, which passes:
;   VERSION   x.y.z of the project        STAGE    folder with tunelov.ico, wizard.bmp,
;   BINDIR    folder with both programs                LICENCE.txt, licence-gpl.txt, ČTIMNE.txt
;   OUTFILE   the setup program to write

; The game runs only on 64-bit Windows, so the installer is a 64-bit program too: it sees the real
; Program Files, System32 and 64-bit registry without redirection, and on a 32-bit Windows it does
; not start at all (Windows itself says why).
Target amd64-unicode
Unicode true
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tunelov"
!define PUBLISHER "Vývojáři hry Tunelov"
!define UNINSTALLER "odinstalovat.exe"
!define SERVER_LINK "Tunelov – místnost bez okna (pro učitele).lnk"

Name "Tunelov"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tunelov"
; Program Files and the machine-wide registry, shortcuts and firewall all need an administrator.
RequestExecutionLevel admin
BrandingText "Tunelov ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"

!define MUI_ICON "${STAGE}\tunelov.ico"
!define MUI_UNICON "${STAGE}\tunelov.ico"
!define MUI_ABORTWARNING
!define MUI_WELCOMEFINISHPAGE_BITMAP "${STAGE}\wizard.bmp"
!define MUI_UNABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "Tento průvodce nainstaluje hru Tunelov ${VERSION} pro všechny uživatele počítače.$\r$\n$\r$\nTunelov je hra na kopání a hledání kamarádů pro celou třídu v místní síti. Instalace také povolí hru v bráně Windows Firewall na soukromé síti (TCP port 4747 a UDP port 4748), aby se děti v místnostech našly.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
; The GPL asks nobody to agree to anything for using the game: the page informs and goes on.
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "Hra je svobodný software pod licencí GNU GPL verze 3 nebo pozdější. K jejímu používání nemusíte nic odsouhlasit."
!insertmacro MUI_PAGE_LICENSE "${STAGE}\licence-gpl.txt"
!insertmacro MUI_PAGE_DIRECTORY
; The administrator sees what was done, the firewall lines above all, before the last page.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "Tunelov je nainstalovaný. Hru spustíte zástupcem Tunelov na ploše nebo v nabídce Start.$\r$\n$\r$\nUčitel může místnost bez okna spustit zástupcem „Tunelov – místnost bez okna (pro učitele)“ v nabídce Start."
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Czech"

VIAddVersionKey /LANG=${LANG_CZECH} "ProductName" "Tunelov"
VIAddVersionKey /LANG=${LANG_CZECH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_CZECH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_CZECH} "FileDescription" "Instalace hry Tunelov"
VIAddVersionKey /LANG=${LANG_CZECH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_CZECH} "LegalCopyright" "© 2026 ${PUBLISHER}, GNU GPL 3 nebo pozdější"

; One inbound rule per program and protocol, only on the private profile and only for that program:
; a room listens on TCP 4747 and answers the search on UDP 4748. Without them Windows asks each
; child on the first room whether to allow the program, and the room is never found. The rules are
; deleted by name first so that installing again does not pile up copies.
!macro FirewallAdd NAME PROTO PORT PROGRAM
    nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${NAME}"'
    Pop $0
    nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${NAME}" dir=in action=allow protocol=${PROTO} localport=${PORT} profile=private program="${PROGRAM}" enable=yes'
    Pop $0
    ${If} $0 == 0
        DetailPrint "Brána firewall: povoleno ${PROTO} ${PORT} pro ${PROGRAM}"
    ${Else}
        ; The game itself installed fine; the administrator can allow the ports by hand.
        DetailPrint "Brána firewall: pravidlo „${NAME}“ se nepodařilo přidat (netsh vrátil $0); povolte ${PROTO} ${PORT} na soukromé síti ručně."
    ${EndIf}
!macroend

!macro FirewallDelete NAME
    nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${NAME}"'
    Pop $0
    DetailPrint "Brána firewall: odebírám pravidlo „${NAME}“ (netsh vrátil $0)"
!macroend

Function .onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Tunelov" SecGame
    SectionIn RO
    SetOutPath "$INSTDIR"
    File "${BINDIR}\tunelov.exe"
    File "${BINDIR}\tunelov-server.exe"
    File "${STAGE}\tunelov.ico"
    File "${STAGE}\LICENCE.txt"
    File "${STAGE}\ČTIMNE.txt"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

    ; Shortcuts start in the game's folder (SetOutPath above) and carry the crystal, whichever
    ; icon the programs themselves have.
    CreateDirectory "$SMPROGRAMS\Tunelov"
    CreateShortcut "$SMPROGRAMS\Tunelov\Tunelov.lnk" "$INSTDIR\tunelov.exe" "" \
        "$INSTDIR\tunelov.ico" 0 SW_SHOWNORMAL "" "Kopej, hledej, najdi kamarády"
    CreateShortcut "$SMPROGRAMS\Tunelov\${SERVER_LINK}" "$INSTDIR\tunelov-server.exe" "" \
        "$INSTDIR\tunelov.ico" 0 SW_SHOWNORMAL "" "Místnost hry Tunelov bez okna, pro učitele"
    CreateShortcut "$DESKTOP\Tunelov.lnk" "$INSTDIR\tunelov.exe" "" \
        "$INSTDIR\tunelov.ico" 0 SW_SHOWNORMAL "" "Kopej, hledej, najdi kamarády"

    !insertmacro FirewallAdd "Tunelov - hra (TCP 4747)" TCP 4747 "$INSTDIR\tunelov.exe"
    !insertmacro FirewallAdd "Tunelov - hra (UDP 4748)" UDP 4748 "$INSTDIR\tunelov.exe"
    !insertmacro FirewallAdd "Tunelov - server (TCP 4747)" TCP 4747 "$INSTDIR\tunelov-server.exe"
    !insertmacro FirewallAdd "Tunelov - server (UDP 4748)" UDP 4748 "$INSTDIR\tunelov-server.exe"

    WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Tunelov"
    WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\tunelov.ico"
    WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
    !insertmacro FirewallDelete "Tunelov - hra (TCP 4747)"
    !insertmacro FirewallDelete "Tunelov - hra (UDP 4748)"
    !insertmacro FirewallDelete "Tunelov - server (TCP 4747)"
    !insertmacro FirewallDelete "Tunelov - server (UDP 4748)"

    Delete "$DESKTOP\Tunelov.lnk"
    Delete "$SMPROGRAMS\Tunelov\Tunelov.lnk"
    Delete "$SMPROGRAMS\Tunelov\${SERVER_LINK}"
    RMDir "$SMPROGRAMS\Tunelov"

    ; Only the files this installer put there: the folder may have been chosen by hand and hold
    ; other things, so it goes only when it is left empty.
    Delete "$INSTDIR\tunelov.exe"
    Delete "$INSTDIR\tunelov-server.exe"
    Delete "$INSTDIR\tunelov.ico"
    Delete "$INSTDIR\LICENCE.txt"
    Delete "$INSTDIR\ČTIMNE.txt"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"

    DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
