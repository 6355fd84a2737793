#!/usr/bin/env bash
# The main job, after ./run has built both trees and started the servers:
# register both DLLs in one private 64-bit prefix (it runs 32- and 64-bit
# programs, each with its own registry view), list, create and stream the
# driver with the 32-bit and the 64-bit HolbrixProbe, and show what happened.
# It ends with the probe on the kernel-mode test device: its stream plot and
# its latency table and plot (build/probe-*-kmd-<arch>.png).
set -euo pipefail
build=$1
wine32=/usr/lib/wine/wine
wine64=/usr/lib/wine/wine64
dll32="$build/x86/HolbrixASIO.x86.dll"
dll64="$build/x64/HolbrixASIO.x64.dll"

section() { printf '\n---- %s\n' "$*"; }
winpath() { echo "Z:${1//\//\\}"; }

appdata=$("$wine64" cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
appdata_unix=$(WINEDEBUG=-all winepath -u "$appdata" 2>/dev/null)
log="$appdata_unix/HolbrixASIO.log"
ini="$appdata_unix/HolbrixASIO.ini"
rm -f "$log" "$ini"

section "regsvr32 (32-bit and 64-bit)"
# The code as regsvr32 gave it (under set -e a failing call would end the
# script before it is shown).
register() {
  local code=0
  "$1" regsvr32 /s "$(winpath "$2")" || code=$?
  echo "$(basename "$2"): exit $code"
  return "$code"
}
registered=0
register "$wine32" "$dll32" || registered=1
register "$wine64" "$dll64" || registered=1
[ "$registered" -eq 0 ] || { echo "regsvr32 failed: nothing to demonstrate" >&2; exit 1; }

for view in 32 64; do
  section "registry, $view-bit view"
  "$wine64" reg query 'HKLM\SOFTWARE\ASIO' /s /reg:$view 2>/dev/null | tr -d '\r' | sed '/^$/d'
  clsid=$("$wine64" reg query 'HKLM\SOFTWARE\ASIO\ASIO Holbrix Driver' /v CLSID /reg:$view 2>/dev/null \
          | tr -d '\r' | awk '/CLSID/ {print $3}')
  "$wine64" reg query "HKCR\\CLSID\\$clsid" /s /reg:$view 2>/dev/null | tr -d '\r' | sed '/^$/d'
done

probe32="$build/x86/HolbrixProbe.x86.exe"
probe64="$build/x64/HolbrixProbe.x64.exe"
# The probe's exit code is part of what it shows: 12 is "init failed".
# Of the live progress line (rewritten with carriage returns) the last state shows.
probe() {
  local wine=$1 out rc=0; shift
  out=$("$wine" "$@" 2>&1) || rc=$?
  printf '%s\n' "$out" | sed 's/\r$//; s/.*\r//'; echo "(exit $rc)"
}

section "HolbrixProbe list: the drivers a 32-bit host sees"
probe "$wine32" "$probe32" list
section "HolbrixProbe list: the drivers a 64-bit host sees"
probe "$wine64" "$probe64" list

section "a 32-bit host creates the driver (no settings file yet): HolbrixProbe info"
probe "$wine32" "$probe32" info
section "a 64-bit host creates the driver: HolbrixProbe info"
probe "$wine64" "$probe64" info

section "HolbrixProbe stream: 2 s of tone out, inputs to a WAV file (needs a device)"
probe "$wine64" "$probe64" stream --seconds 2 --wav "$(winpath "$build/x64/demo-inputs.wav")"

# From here on Wine's WASAPI runs over ALSA file devices of this demo's own:
# what is played goes to a file, what is recorded comes from one. That is the
# whole ALSA configuration Wine reads, as the tests have it: not the machine's,
# whose sound server plugins may be missing for 32-bit programs and which, with
# no sound card, fills the output with ALSA's own errors.
demo="$build/demo-wasapi"
rm -rf "$demo"
mkdir -p "$demo/home"
cat > "$demo/alsa.conf" <<ASOUND
pcm.null { type null }
pcm.out { type file slave.pcm "null" file "$demo/out.raw" format "raw" }
pcm.in { type file slave.pcm "null" file "/dev/null" infile "$demo/in.raw" format "raw" }
pcm.default { type asym playback.pcm "out" capture.pcm "in" }
ASOUND
: > "$demo/in.raw"
export ALSA_CONFIG_PATH="$demo/alsa.conf"
"$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f >/dev/null 2>&1

section "the settings file now chooses WASAPI (APIMode=1), as the setting dialog writes it"
printf '[Config]\r\nDefSampleSize=256\r\nAPIMode=1\r\nWASAPIMode=0\r\n' > "$ini"
probe "$wine64" "$probe64" info
# Each probe streams from a folder of this demo's own with the stand-in
# dsound.dll beside it, which gives Wine's endpoints the device identity; every
# frame of the capture file names its own number.
for arch in x86 x64; do
  [ "$arch" = x86 ] && w="$wine32" || w="$wine64"
  mkdir -p "$demo/$arch"
  cp "$build/$arch/HolbrixProbe.$arch.exe" "$build/$arch/wine_wasapi/dsound.dll" "$demo/$arch/"
  rm -f "$demo/out.raw"
  section "HolbrixProbe.$arch stream on Wine's WASAPI, shared mode (ALSA file devices, stand-in dsound.dll beside it)"
  ( export HOME="$demo/home" WINEDLLOVERRIDES="$WINEDLLOVERRIDES;dsound=n,b"
    check="$build/$arch/wine_wasapi/probe_stream_check.exe"
    "$w" "$check" prepare "$(winpath "$demo/in.raw")" 2 0
    probe "$w" "$demo/$arch/HolbrixProbe.$arch.exe" stream --seconds 2 --buffer 512 \
      --wav "$(winpath "$demo/$arch/inputs.wav")" | tee "$demo/$arch/probe.txt"
    echo "What reached the files (the WAV file against the capture file, the tone in the output file)."
    echo "The ALSA null device has no clock: render runs about 1.5 times real time while capture keeps"
    echo "time, so the periods are no timing figures, and the inputs run short of captured frames:"
    echo "each is the next capture frame, in order, or silence, never one handed out before."
    "$w" "$check" check "$(winpath "$demo/$arch/probe.txt")" "$(winpath "$demo/$arch/inputs.wav")" \
      "$(winpath "$demo/out.raw")" 2 512 | tr -d '\r' | grep -v '^ok: ' | sed 's/^/  /' ) ||
    echo "($arch: the WASAPI stream check failed)"
done

section "Kernel Streaming: the driver streams on the simulated device (the demo prefix has no KS device)"
echo "Under Wine there is no Kernel Streaming audio device, so the shipped DLL answers init"
echo "ASIOFalse and start ASE_NotPresent (above). The same driver code, linked into a host"
echo "program with the simulated USB interface behind its device calls, streams in real time:"
for arch in x86 x64; do
  [ "$arch" = x86 ] && w="$wine32" || w="$wine64"
  echo "[$arch]"
  "$w" "$build/$arch/ks_stream_demo.exe" | tr -d '\r' | sed 's/^/  /' || echo "  (the run failed)"
done

section "Kernel Streaming through the shipped DLL, on the kernel-mode test device"
echo "A kernel-mode driver of the tests (never shipped) plays the USB interface inside Wine's"
echo "winedevice, in a prefix of its own. Each architecture's host creates the registered driver"
echo "through CoCreateInstance with API mode 0: the DLL's own SetupAPI search, CreateFileW on the"
echo "device path, KsCreatePin and overlapped stream requests reach the device through the kernel."
echo "The device loops what is played back to its inputs; the host checks every input frame."
for arch in x86 x64; do
  printf '\n[%s]\n' "$arch"
  if [ -x "$build/$arch/kmd/run_kmd_test.sh" ]; then
    "$build/$arch/kmd/run_kmd_test.sh" stream 3 512 | tr -d '\r' | grep -v '^  ok: ' ||
      echo "($arch: the kernel-device run failed or was skipped)"
  else
    echo "(no kernel-mode test device in the $arch tree)"
  fi
done

section "settings file $appdata\\HolbrixASIO.ini"
tr -d '\r' < "$ini"

section "log $appdata\\HolbrixASIO.log (UTF-16LE; first bytes: $(head -c 2 "$log" | od -An -tx1 | tr -d ' \n'))"
iconv -f UTF-16 -t UTF-8 "$log" | tr -d '\r'

section "WASAPI on Wine's own audio stack, through the shipped DLL (shared mode, ALSA file devices)"
echo "Each architecture's host creates the registered driver through CoCreateInstance, streams"
echo "a few seconds, and checks the ALSA output file and its inputs sample by sample. A stand-in"
echo "dsound.dll beside the host names the device identity for Wine's endpoints."
for arch in x86 x64; do
  printf '\n[%s]\n' "$arch"
  "$build/$arch/wine_wasapi/run_wine_wasapi.sh" 3 512 || echo "($arch: WASAPI check failed)"
done

section "WASAPI in real time: the PulseAudio loopback, with a host that computes for 80% of each period"
echo "A private PulseAudio server whose null sink runs on the real-time clock and whose monitor"
echo "loops the outputs back to the inputs; the host spins for 80% of each period in bufferSwitch."
echo "First the platform's own WASAPI client measures what the sink and its monitor hold between"
echo "the outputs and the inputs (the loopback's own delay, which no client is told of, as a"
echo "cable's); then the host's share of real time, and the round trip of its impulses beside"
echo "getLatencies plus that delay."
for arch in x86 x64; do
  printf '\n[%s]\n' "$arch"
  pulse_out="$build/$arch/pulse-demo.txt"
  "$build/$arch/wine_wasapi/pulse_report_check.sh" --seconds 3 --size 512 --busy 80 </dev/null >"$pulse_out" 2>&1 ||
    echo "($arch: the PulseAudio run failed or was skipped)"
  tr -d '\r' <"$pulse_out" | grep -E "^(loopback's own delay|host:|share of real time: [0-9.]+% \(|round trip: .*getLatencies|against getLatencies|\(before start|\(the stack moved|SKIP|FAILED)" || true
done

section "HolbrixProbe on the kernel-mode test device: bufferSwitch timing and the round trip"
echo "The shipped probe of each architecture, run as a user runs it, beside the stand-ins that"
echo "reach the device (its outputs loop back to its inputs): 'stream --plot' draws the intervals"
echo "between bufferSwitch calls with the nominal period and their histogram; 'latency' plays 20"
echo "impulses at each buffer size and puts the round trip it counts beside what getLatencies"
echo "reports (input + output)."
# kmd_probe arch plot arguments...: the probe on that tree's device; the
# output as the probe function above shows it, and the plot's path.
plots=()
kmd_probe() {
  local arch=$1 plot=$2 script="$build/$1/kmd/run_kmd_test.sh" out rc=0
  shift 2
  if [ ! -x "$script" ]; then
    echo "(no kernel-mode test device in the $arch tree)"
    return 0
  fi
  rm -f "$plot"
  out=$("$script" probe "$@" --plot "$(winpath "$plot")" 2>&1) || rc=$?
  printf '%s\n' "$out" | sed 's/\r$//; s/.*\r//' | grep -v '^ *$' || true
  echo "(exit $rc)"
  [ -f "$plot" ] && plots+=("$plot")
  return 0
}
for arch in x86 x64; do
  printf '\n[%s] HolbrixProbe.%s stream --seconds 3 --buffer 128 --plot\n' "$arch" "$arch"
  kmd_probe "$arch" "$build/probe-stream-kmd-$arch.png" stream --seconds 3 --buffer 128 \
    --wav "$(winpath "$build/$arch/kmd/probe-inputs.wav")"
done
for arch in x86 x64; do
  printf '\n[%s] HolbrixProbe.%s latency --sizes 128,256,512,1024 --plot\n' "$arch" "$arch"
  kmd_probe "$arch" "$build/probe-latency-kmd-$arch.png" latency --sizes 128,256,512,1024
done
echo
echo "plots written:"
for plot in "${plots[@]}"; do echo "  $plot"; done
