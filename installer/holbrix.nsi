; HolbrixASIO-setup.exe: installs the driver for 32-bit hosts on every system
; and for 64-bit hosts on 64-bit systems, registers each DLL with the
; regsvr32 of its own bitness, installs the probe of each bitness and an
; uninstaller entry. Built on Linux by ./run with makensis:
;   makensis -DX86_DIR=<build/x86> -DX64_DIR=<build/x64> -DOUT_FILE=<setup.exe> holbrix.nsi
; -DVERSION_TEXT=a.b.c.d replaces the version read from the 32-bit DLL.
;
; A program that holds the driver or a probe (a running host) makes setup and
; uninstall refuse, with a message that says what to close. Replacing at the
; next reboot is not used: until then the registered path would name the old
; DLL, a host started meanwhile would load it, and a deployment tool could not
; tell a finished install from a pending one.
;
; Exit codes (silent /S runs included): 0 done, 1 cancelled by the user,
; 2 aborted by NSIS, 5 a program holds the driver, 6 regsvr32 failed.

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh

!ifndef X86_DIR | X64_DIR | OUT_FILE
  !error "define X86_DIR, X64_DIR and OUT_FILE"
!endif

!define PRODUCT "ASIO Holbrix"
!define PUBLISHER "Holbrix"
!define DLL32 "HolbrixASIO.x86.dll"
!define DLL64 "HolbrixASIO.x64.dll"
!define PROBE32 "HolbrixProbe.x86.exe"
!define PROBE64 "HolbrixProbe.x64.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\HolbrixASIO"
!define PRODUCT_KEY "Software\HolbrixASIO"
!define ASIO_KEY "SOFTWARE\ASIO"
!define EXIT_IN_USE 5
!define EXIT_REGISTRATION 6

; The version the uninstaller entry shows is the DLL's own version resource.
!ifndef VERSION_TEXT
  !getdllversion "${X86_DIR}/${DLL32}" DLLVER_
  !define VERSION_TEXT "${DLLVER_1}.${DLLVER_2}.${DLLVER_3}.${DLLVER_4}"
!endif

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
; An upgrade goes where the installed version is.
InstallDirRegKey HKLM "${PRODUCT_KEY}" "InstallDir"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION_TEXT}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION_TEXT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION_TEXT}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Shared by setup and uninstall: the folder's files that a running program
; may hold. A loaded DLL or a running program cannot be opened for writing,
; so one that will not open is in use.
!macro REFUSE_WHEN_HELD prefix
  Function ${prefix}RefuseWhenHeld
    Push $0
    Push $1
    Push $2
    ${ForEach} $1 0 3 + 1
      ${Select} $1
        ${Case} 0
          StrCpy $0 "$INSTDIR\${DLL32}"
        ${Case} 1
          StrCpy $0 "$INSTDIR\${DLL64}"
        ${Case} 2
          StrCpy $0 "$INSTDIR\${PROBE32}"
        ${Case} 3
          StrCpy $0 "$INSTDIR\${PROBE64}"
      ${EndSelect}
      ${If} ${FileExists} "$0"
        ClearErrors
        FileOpen $2 "$0" a
        ${If} ${Errors}
          MessageBox MB_OK|MB_ICONSTOP "$0 is in use by a running program.$\r$\nClose your audio programs (and HolbrixProbe), then run this again." /SD IDOK
          SetErrorLevel ${EXIT_IN_USE}
          Quit
        ${EndIf}
        FileClose $2
      ${EndIf}
    ${Next}
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd
!macroend
!insertmacro REFUSE_WHEN_HELD ""
!insertmacro REFUSE_WHEN_HELD "un."

; regsvr32 of the DLL's own bitness; $0 gets its exit code (-1: did not run).
!macro REGSVR32 bits options dll
  ${If} ${bits} == 64
    ${DisableX64FSRedirection}
  ${EndIf}
  ClearErrors
  ExecWait '"$SYSDIR\regsvr32.exe" /s ${options} "${dll}"' $0
  ${If} ${Errors}
    StrCpy $0 -1
  ${EndIf}
  ${If} ${bits} == 64
    ${EnableX64FSRedirection}
  ${EndIf}
  DetailPrint "regsvr32 ${options} ${dll}: exit $0"
!macroend

Function .onInit
  ${If} ${RunningX64}
    SetRegView 64
    ; InstallDirRegKey was read in the 32-bit view: read the 64-bit one.
    ReadRegStr $0 HKLM "${PRODUCT_KEY}" "InstallDir"
    ${If} $0 != ""
      StrCpy $INSTDIR $0
    ${ElseIf} $INSTDIR == "$PROGRAMFILES\${PRODUCT}"
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${EndIf}
  ${EndIf}
FunctionEnd

; Remembers whether HKLM\SOFTWARE\ASIO of one view existed before the
; driver's first registration, so that uninstall removes it only if setup
; made it. An upgrade keeps what the first install noted.
!macro NOTE_ASIO_KEY view
  SetRegView ${view}
  ClearErrors
  EnumRegKey $1 HKLM "${ASIO_KEY}" 0
  StrCpy $2 1
  ${IfNot} ${Errors}
    StrCpy $2 0
  ${EndIf}
  Call SetNativeView
  ReadRegDWORD $1 HKLM "${PRODUCT_KEY}" "CreatedAsioKey${view}"
  ${If} $1 == ""
    WriteRegDWORD HKLM "${PRODUCT_KEY}" "CreatedAsioKey${view}" $2
  ${EndIf}
!macroend

; The product's own keys live in the system's native view.
!macro SET_NATIVE_VIEW prefix
  Function ${prefix}SetNativeView
    ${If} ${RunningX64}
      SetRegView 64
    ${Else}
      SetRegView 32
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro SET_NATIVE_VIEW ""
!insertmacro SET_NATIVE_VIEW "un."

Section "Driver"
  Call RefuseWhenHeld
  SetOutPath "$INSTDIR"
  File "${X86_DIR}/${DLL32}"
  File "${X86_DIR}/${PROBE32}"
  ${If} ${RunningX64}
    File "${X64_DIR}/${DLL64}"
    File "${X64_DIR}/${PROBE64}"
  ${EndIf}
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  Call SetNativeView
  WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${PRODUCT_KEY}" "Version" "${VERSION_TEXT}"
  !insertmacro NOTE_ASIO_KEY 32
  ${If} ${RunningX64}
    !insertmacro NOTE_ASIO_KEY 64
  ${EndIf}

  !insertmacro REGSVR32 32 "" "$INSTDIR\${DLL32}"
  ${If} $0 != 0
    SetErrorLevel ${EXIT_REGISTRATION}
    Abort "Registering ${DLL32} failed (regsvr32 exit $0)."
  ${EndIf}
  ${If} ${RunningX64}
    !insertmacro REGSVR32 64 "" "$INSTDIR\${DLL64}"
    ${If} $0 != 0
      SetErrorLevel ${EXIT_REGISTRATION}
      Abort "Registering ${DLL64} failed (regsvr32 exit $0)."
    ${EndIf}
  ${EndIf}

  ; The entry in the system's program list.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION_TEXT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${DLL32},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  Call un.SetNativeView
  ; Here rather than in the section: only a refusal from un.onInit reaches
  ; the uninstaller's exit code.
  Call un.RefuseWhenHeld
FunctionEnd

; Removes HKLM\SOFTWARE\ASIO of the current view when setup created it and
; no other driver has an entry there now.
!macro REMOVE_ASIO_KEY_IF_OURS view
  Call un.SetNativeView
  ReadRegDWORD $1 HKLM "${PRODUCT_KEY}" "CreatedAsioKey${view}"
  SetRegView ${view}
  ${If} $1 == 1
    DeleteRegKey /ifempty HKLM "${ASIO_KEY}"
  ${EndIf}
!macroend

Section "Uninstall"
  ; Registration is undone with the file that made it; a DLL already gone
  ; leaves its keys to be removed by hand, so each is unregistered while present.
  ${If} ${FileExists} "$INSTDIR\${DLL32}"
    !insertmacro REGSVR32 32 "/u" "$INSTDIR\${DLL32}"
  ${EndIf}
  ${If} ${RunningX64}
  ${AndIf} ${FileExists} "$INSTDIR\${DLL64}"
    !insertmacro REGSVR32 64 "/u" "$INSTDIR\${DLL64}"
  ${EndIf}

  Delete "$INSTDIR\${DLL32}"
  Delete "$INSTDIR\${DLL64}"
  Delete "$INSTDIR\${PROBE32}"
  Delete "$INSTDIR\${PROBE64}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only if empty: what a user put there stays.
  RMDir "$INSTDIR"

  ${If} ${RunningX64}
    !insertmacro REMOVE_ASIO_KEY_IF_OURS 64
  ${EndIf}
  !insertmacro REMOVE_ASIO_KEY_IF_OURS 32
  Call un.SetNativeView
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"
  ; The settings file and the log in each user's application-data folder
  ; (HolbrixASIO.ini, HolbrixASIO.log) are the user's: they stay.
SectionEnd
