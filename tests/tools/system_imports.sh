#!/bin/sh
# system_imports.sh <objdump> <system folders> <program or DLL>...
# Every DLL a shipped file imports is one the Windows system folder has: a
# user's machine has no mingw runtime DLLs (nor stb, nor anything else of ours).
# Of the folders (separated by ':') the first that exists is the system's:
# a 32-bit program's is syswow64 in a 64-bit prefix, system32 in a 32-bit one.
objdump=$1 folders=$2 system=""
shift 2
for folder in $(echo "$folders" | tr ':' ' '); do
  [ -d "$folder" ] && { system=$folder; break; }
done
[ -n "$system" ] || { echo "no system folder among $folders"; exit 1; }
status=0
for file in "$@"; do
  names=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
  [ -n "$names" ] || { echo "$file: no imports listed"; status=1; continue; }
  for name in $names; do
    if [ -n "$(find "$system" -maxdepth 1 -iname "$name" -print -quit)" ]; then
      echo "$(basename "$file"): $name (system)"
    else
      echo "$(basename "$file"): $name is no system DLL"
      status=1
    fi
  done
done
exit $status
