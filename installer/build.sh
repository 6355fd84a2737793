#!/usr/bin/env bash
# installer/build.sh <build folder> <setup.exe> [version]
# Makes the installer from build/x86 and build/x64 with makensis. The version
# defaults to the one in the 32-bit DLL's version resource.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$2
args=(-V2 -WX "-DX86_DIR=$build/x86" "-DX64_DIR=$build/x64" "-DOUT_FILE=$out")
[ -n "${3:-}" ] && args+=("-DVERSION_TEXT=$3")
exec makensis "${args[@]}" "$here/holbrix.nsi"
