#!/usr/bin/env bash
# installer_test.sh <build folder> <source folder>
# HolbrixASIO-setup.exe under Wine, in a hard-link copy of the x64 tree's
# prefix (a 64-bit system) with a Wine server of its own:
#   1. a silent install lands both DLLs and both probes, each probe lists the
#      driver, both registry views and the uninstaller entry are right;
#   2. setup and uninstall refuse while a program holds the driver;
#   3. a silent uninstall leaves no file or key of ours, and the user's
#      settings file and log stay;
#   4. a build over an older one (in a folder of the user's choosing)
#      upgrades in place, and another vendor's ASIO entry survives it all.
# Exits 77 (skipped) when the x86 tree is not built beside the x64 one.
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
for f in x86/HolbrixASIO.x86.dll x86/HolbrixProbe.x86.exe x64/HolbrixASIO.x64.dll x64/HolbrixProbe.x64.exe; do
  [ -f "$build/$f" ] || { echo "skipped: $build/$f is not built (the installer needs both trees)"; exit 77; }
done
command -v makensis >/dev/null || { echo "FAIL: makensis is missing (Debian: nsis)"; exit 1; }

wine32=/usr/lib/wine/wine
wine64=/usr/lib/wine/wine64
clsid='{711FB003-A80D-43F4-ACD2-5BDBF01703E3}'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\HolbrixASIO'
product_key='HKLM\Software\HolbrixASIO'
other_entry='HKLM\SOFTWARE\ASIO\Other Vendor ASIO'
version=$(sed -n 's/^ *FILEVERSION *\([0-9]*\),\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1.\2.\3.\4/p' "$src/resources/holbrix.rc")
older_version=1.0.0.9

work=$(mktemp -d "$build/installer-test.XXXXXX")
prefix="$work/prefix"
panel_pid=""
cleanup() {
  [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
pass() { echo "ok:   $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# --- the installers: this build, and the same build marked as an older version
mkdir -p "$work/older"
"$src/installer/build.sh" "$build" "$work/HolbrixASIO-setup.exe" >"$work/makensis.log" 2>&1 ||
  { cat "$work/makensis.log"; echo "FAIL: makensis"; exit 1; }
"$src/installer/build.sh" "$build" "$work/older/HolbrixASIO-setup.exe" "$older_version" >>"$work/makensis.log" 2>&1 ||
  { cat "$work/makensis.log"; echo "FAIL: makensis (older)"; exit 1; }

# --- a pristine copy of the prefix: hard links, real copies of the registry files
cp -al "$build/x64/wineprefix" "$prefix"
for reg in "$prefix"/*.reg; do cp --remove-destination "$build/x64/wineprefix/$(basename "$reg")" "$reg"; done
export WINEPREFIX="$prefix" WINEDEBUG=-all HOME="$work/home" WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME"
setsid wineserver -p </dev/null >/dev/null 2>&1

winpath() { echo "Z:${1//\//\\}"; }
unix() { winepath -u "$1" 2>/dev/null; }
reg64() { "$wine64" reg "$@" 2>/dev/null | tr -d '\r'; }
# reg_value key value view: the data of one value, or nothing
reg_value() {
  local name=$2 line
  [ "$name" = "" ] && name='(Default)'
  reg64 query "$1" /reg:$3 | while IFS= read -r line; do
    case "$line" in "    $name    "*) line=${line#"    $name    "}; echo "${line#*    }";; esac
  done
}
key_absent() { ! "$wine64" reg query "$1" /reg:$2 >/dev/null 2>&1; }
key_present() { "$wine64" reg query "$1" /reg:$2 >/dev/null 2>&1; }

appdata=$(unix "$("$wine64" cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")
temp=$(unix "$("$wine64" cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')")
# What the build trees' tests and demo left in the copy: none of it is ours to keep.
for view in 32 64; do
  reg64 delete 'HKLM\SOFTWARE\ASIO' /f /reg:$view >/dev/null
  reg64 delete "HKCR\\CLSID\\$clsid" /f /reg:$view >/dev/null
done
rm -f "$appdata/HolbrixASIO.ini" "$appdata/HolbrixASIO.log"

# The silent uninstall copies itself to the temporary folder and returns at
# once; wait until its work is done.
wait_uninstalled() {
  local folder=$1
  for _ in $(seq 300); do
    [ ! -d "$folder" ] && key_absent "$uninstall_key" 64 && return 0
    sleep 0.2
  done
  return 1
}

same_files() {  # same_files <folder>: the installed files are this build's
  local folder=$1 f ok=0
  for f in x86/HolbrixASIO.x86.dll x86/HolbrixProbe.x86.exe x64/HolbrixASIO.x64.dll x64/HolbrixProbe.x64.exe; do
    cmp -s "$build/$f" "$folder/$(basename "$f")" || { echo "      differs or missing: $(basename "$f")"; ok=1; }
  done
  return $ok
}
listed_files() { (cd "$1" && ls | sort | tr '\n' ' '); }

# probe_finds <wine> <probe> <dll>: list shows the driver with that DLL, loading
probe_finds() {
  local out
  out=$("$1" "$2" list 2>&1 | tr -d '\r')
  grep -qxF "ASIO Holbrix Driver" <<<"$out" &&
    grep -qxF "  DLL:          $3" <<<"$out" &&
    grep -qxF "  DLL state:    present, loads" <<<"$out" || { echo "$out" | sed 's/^/      /'; return 1; }
}

# registered_at <win folder, lower case>: both views name this folder's DLLs
registered_at() {
  local folder=$1 ok=0
  [ "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" "" 64)" = "$folder\\holbrixasio.x64.dll" ] || ok=1
  [ "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" "" 32)" = "$folder\\holbrixasio.x86.dll" ] || ok=1
  for view in 32 64; do
    [ "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" ThreadingModel $view)" = Apartment ] || ok=1
    [ "$(reg_value 'HKLM\SOFTWARE\ASIO\ASIO Holbrix Driver' CLSID $view)" = "$clsid" ] || ok=1
  done
  [ $ok = 0 ] || { reg64 query "HKCR\\CLSID\\$clsid" /s /reg:64; reg64 query "HKCR\\CLSID\\$clsid" /s /reg:32; }
  return $ok
}

entry_right() {  # entry_right <version> <win folder>
  local ok=0 size expected wrong=""
  [ "$(reg_value "$uninstall_key" DisplayName 64)" = "ASIO Holbrix" ] || wrong="$wrong DisplayName"
  [ "$(reg_value "$uninstall_key" DisplayVersion 64)" = "$1" ] || wrong="$wrong DisplayVersion"
  [ "$(reg_value "$uninstall_key" Publisher 64)" = "Holbrix" ] || wrong="$wrong Publisher"
  [ "$(reg_value "$uninstall_key" InstallLocation 64)" = "$2" ] || wrong="$wrong InstallLocation"
  [ "$(reg_value "$uninstall_key" UninstallString 64)" = "\"$2\\uninstall.exe\"" ] || wrong="$wrong UninstallString"
  [ "$(reg_value "$uninstall_key" QuietUninstallString 64)" = "\"$2\\uninstall.exe\" /S" ] || wrong="$wrong QuietUninstallString"
  # EstimatedSize is in KiB: the installed files' size.
  size=$(reg_value "$uninstall_key" EstimatedSize 64)
  expected=$(( $(du -bc "$(unix "$2")"/* | tail -1 | cut -f1) / 1024 ))
  [ -n "$size" ] && [ $((size)) -ge $((expected - 8)) ] && [ $((size)) -le $((expected + 8)) ] || wrong="$wrong EstimatedSize(${size:-none})"
  # Only the native view holds it: one entry in the program list.
  key_absent "$uninstall_key" 32 || wrong="$wrong also-in-the-32-bit-view"
  [ -z "$wrong" ] || { ok=1; reg64 query "$uninstall_key" /reg:64; echo "      expected about $expected KiB; wrong:$wrong"; }
  return $ok
}

nothing_of_ours_left() {  # nothing_of_ours_left <unix folder> <asio key expected in view 32: yes|no>
  local ok=0 view
  [ ! -e "$1" ] || { echo "      left: $(ls -A "$1")"; ok=1; }
  for view in 32 64; do
    key_absent "HKCR\\CLSID\\$clsid" $view || { echo "      class key left ($view)"; ok=1; }
    key_absent 'HKLM\SOFTWARE\ASIO\ASIO Holbrix Driver' $view || { echo "      ASIO entry left ($view)"; ok=1; }
    key_absent "$product_key" $view || { echo "      $product_key left ($view)"; ok=1; }
    key_absent "$uninstall_key" $view || { echo "      uninstall entry left ($view)"; ok=1; }
  done
  key_absent 'HKLM\SOFTWARE\ASIO' 64 || { echo "      SOFTWARE\\ASIO left (64)"; ok=1; }
  if [ "$2" = yes ]; then key_present "$other_entry" 32 || { echo "      other driver's entry gone"; ok=1; }
  else key_absent 'HKLM\SOFTWARE\ASIO' 32 || { echo "      SOFTWARE\\ASIO left (32)"; ok=1; }; fi
  return $ok
}

# ---- 1. silent install
pf="C:\\Program Files\\ASIO Holbrix"
pf_lower="c:\\program files\\asio holbrix"
pf_unix=$(unix "$pf")
"$wine32" "$(winpath "$work/HolbrixASIO-setup.exe")" /S; rc=$?
check "silent install exits 0 (got $rc)" [ $rc = 0 ]
check "both DLLs, both probes and the uninstaller land in Program Files" \
  [ "$(listed_files "$pf_unix")" = "HolbrixASIO.x64.dll HolbrixASIO.x86.dll HolbrixProbe.x64.exe HolbrixProbe.x86.exe uninstall.exe " ]
check "the installed files are this build's" same_files "$pf_unix"
check "HolbrixProbe.x64 list finds the 64-bit DLL" probe_finds "$wine64" "$pf\\HolbrixProbe.x64.exe" "$pf_lower\\holbrixasio.x64.dll"
check "HolbrixProbe.x86 list finds the 32-bit DLL" probe_finds "$wine32" "$pf\\HolbrixProbe.x86.exe" "$pf_lower\\holbrixasio.x86.dll"
check "each registry view names the DLL of its bitness" registered_at "$pf_lower"
check "the uninstaller entry: name, version $version, publisher, size, commands" entry_right "$version" "$pf"

# The user's data, which uninstall must keep: a settings file, and the log
# that the driver writes when a probe creates it.
printf '[Config]\r\nDefSampleSize=512\r\nAPIMode=0\r\n' >"$appdata/HolbrixASIO.ini"
cp "$appdata/HolbrixASIO.ini" "$work/settings.expected"
"$wine64" "$pf\\HolbrixProbe.x64.exe" info >/dev/null 2>&1
check "the driver wrote its log" [ -s "$appdata/HolbrixASIO.log" ]

# ---- 2. a host holds the driver: the panel keeps the 64-bit DLL loaded
"$wine64" "$pf\\HolbrixProbe.x64.exe" panel >"$work/panel.out" 2>&1 </dev/null &
panel_pid=$!
for _ in $(seq 100); do grep -q "control panel:" "$work/panel.out" && break; sleep 0.2; done
check "the probe's panel holds the driver" grep -q "control panel:  open" "$work/panel.out"
"$wine32" "$(winpath "$work/HolbrixASIO-setup.exe")" /S; rc=$?
check "setup refuses while a program holds the driver: exit 5 (got $rc)" [ $rc = 5 ]
# _?= runs the uninstaller in place, so its exit code is the caller's to see.
# NSIS takes it only as the last thing on the command line, unquoted even
# with spaces in the path (it looks for " _?="). Wine quotes every argument
# that holds a space when it builds the command line, so "_?=$pf" as one
# argument would arrive as "\"_?=C:\Program Files\...\"": the uninstaller
# would not see the switch, copy itself to the temporary folder, start the
# copy and exit 0 at once. The path goes as its words, which Wine joins with
# single spaces: the command line a Windows caller writes.
read -r -a in_place <<<"_?=$pf"
"$wine32" "$pf\\uninstall.exe" /S "${in_place[@]}"; rc=$?
check "uninstall in place refuses while a program holds the driver: exit 5 (got $rc)" [ $rc = 5 ]
check "the refusals changed nothing" same_files "$pf_unix"
check "the refusals kept the registration" registered_at "$pf_lower"
kill "$panel_pid" 2>/dev/null; wait "$panel_pid" 2>/dev/null; panel_pid=""
sleep 0.5

# ---- 3. silent uninstall, as the entry's QuietUninstallString runs it
"$wine32" "$pf\\uninstall.exe" /S; rc=$?
check "silent uninstall exits 0 (got $rc)" [ $rc = 0 ]
check "silent uninstall finishes" wait_uninstalled "$pf_unix"
check "no file and no key of ours is left" nothing_of_ours_left "$pf_unix" no
check "the settings file stays as the user left it" cmp -s "$work/settings.expected" "$appdata/HolbrixASIO.ini"
check "the log stays" [ -s "$appdata/HolbrixASIO.log" ]

# ---- 4. an older build in a folder of the user's choosing, then this build over it
reg64 add "$other_entry" /v CLSID /d '{5E1F0A11-7A3B-4C55-9E01-0000000000AA}' /f /reg:32 >/dev/null
reg64 add "$other_entry" /v Description /d 'Other Vendor ASIO' /f /reg:32 >/dev/null
own="C:\\Audio\\Holbrix"
own_lower="c:\\audio\\holbrix"
own_unix=$(unix "$own")
"$wine32" "$(winpath "$work/older/HolbrixASIO-setup.exe")" /S "/D=$own"; rc=$?
check "the older build installs into $own (got $rc)" [ $rc = 0 ]
check "the older build's entry shows $older_version" [ "$(reg_value "$uninstall_key" DisplayVersion 64)" = "$older_version" ]
# An older build's files differ from this one's.
cp "$build/x86/HolbrixProbe.x86.exe" "$own_unix/HolbrixProbe.x64.exe"
printf 'older' >>"$own_unix/HolbrixASIO.x86.dll"
"$wine32" "$(winpath "$work/HolbrixASIO-setup.exe")" /S; rc=$?
check "this build over the older one exits 0 (got $rc)" [ $rc = 0 ]
check "the upgrade stays in $own" [ ! -e "$pf_unix" ]
check "the upgrade replaced every file" same_files "$own_unix"
check "the upgrade registered $own in both views" registered_at "$own_lower"
check "the upgraded entry shows $version and $own" entry_right "$version" "$own"
check "HolbrixProbe.x64 list finds the upgraded driver" probe_finds "$wine64" "$own\\HolbrixProbe.x64.exe" "$own_lower\\holbrixasio.x64.dll"
check "HolbrixProbe.x86 list finds the upgraded driver" probe_finds "$wine32" "$own\\HolbrixProbe.x86.exe" "$own_lower\\holbrixasio.x86.dll"
"$wine32" "$own\\uninstall.exe" /S
check "uninstalling the upgrade finishes" wait_uninstalled "$own_unix"
check "nothing of ours is left, and the other driver's entry stays" nothing_of_ours_left "$own_unix" yes

echo
if [ $failures != 0 ]; then echo "$failures checks failed"; exit 1; fi
echo "all checks passed"
