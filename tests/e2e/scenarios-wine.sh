#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs in the e2e guest (a chroot of the host's root, with uhid and udevd up):
# the Windows build under the host's Wine, against q7-dongle-sim, through the
# guest kernel's hidraw. Unpacks the prefix e2e-wine-vm.sh packed into the
# guest's tmpfs, starts Wine once for every scenario, and leaves in
# OUT/<scenario>/ what e2e-check judges: the program's JSON lines (tool.out),
# its exit code (tool.rc), which program ran (tool), the dongle's transcript,
# the kernel write trace and the wall time. Times of the setup go to OUT/timings.
#
#   scenarios-wine.sh --build BUILD --win-build WIN_BUILD --src SOURCE_DIR --out OUT
#                     --prefix-tar TAR --host-prefix DIR [--winedebug CHANNELS] SCENARIO...
set -uo pipefail

build="" winbuild="" src="" out="" prefix_tar="" host_prefix="" winedebug="-all"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --win-build) winbuild="$2"; shift 2 ;;
    --src) src="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --prefix-tar) prefix_tar="$2"; shift 2 ;;
    --host-prefix) host_prefix="$2"; shift 2 ;;
    --winedebug) winedebug="$2"; shift 2 ;;
    *) break ;;
  esac
done
scenarios=("$@")

# The Linux scenarios' helpers: now_ms, note, wait_for, stop, trace_start,
# trace_stop, start_sim, real_phys.
# shellcheck source=tests/e2e/scenarios.sh
. "$src/tests/e2e/scenarios.sh" --build "$build" --src "$src" --out "$out"

timing() { echo "$1 $2" >>"$out/timings"; echo "timing: $1 $2"; }
boot_s="$(cut -d' ' -f1 /proc/uptime)"
timing guest_uptime_at_start_s "$boot_s"

# The command line once the Windows port has it; the stand-in until then.
# Both run from the guest's tmpfs. Linked with mingw's default file alignment
# (0x200), a program run from the 9p share died before main: Wine 8 reads a
# section that is not page-aligned in the file with one pread and ignores a
# short result, and the uncached share answers wineserver's O_NONBLOCK open
# with short reads, so most of the code stayed zeros (a stack overflow or an
# access violation at start). The build now links page-aligned sections, and
# wine_upgrade runs the program straight from the share to prove it.
mkdir -p /run/q7-win
cli_exe=""
if [ -f "$winbuild/cli/q7-upgrade-cli.exe" ]; then
  cp "$winbuild/cli/q7-upgrade-cli.exe" /run/q7-win/ && cli_exe=/run/q7-win/q7-upgrade-cli.exe
fi
probe_exe=/run/q7-win/e2e-win-probe.exe
cp "$winbuild/tests/e2e/e2e-win-probe.exe" "$probe_exe" 2>/dev/null || probe_exe=""
if [ -n "$cli_exe" ]; then
  echo "wine: running q7-upgrade-cli.exe from $winbuild"
else
  echo "wine: $winbuild has no cli/q7-upgrade-cli.exe yet: running the stand-in e2e-win-probe.exe"
fi

# A Windows path for a file of the host's tree, through Wine's Z: drive.
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }

# Wine keeps its server's socket under /tmp/.wine-UID, and the host's /tmp is
# read-only here: a tmpfs goes over it, with the paths this run needs from
# the host's /tmp bound back in place.
writable_tmp() {
  if (: >/tmp/.q7-wine-probe) 2>/dev/null; then
    rm -f /tmp/.q7-wine-probe
    return 0
  fi
  mkdir -p /run/host-tmp
  mount --rbind /tmp /run/host-tmp || return 1
  mount -t tmpfs -o mode=1777 q7-wine-tmp /tmp || return 1
  local p
  for p in "$src" "$build" "$winbuild" "$out" "$host_prefix"; do
    case "$p/" in
      /tmp/?*) mkdir -p "$p" && mount --rbind "/run/host-tmp/${p#/tmp/}" "$p" || return 1 ;;
    esac
  done
}

export WINEPREFIX=/run/wineprefix WINEDEBUG="$winedebug" WINEDLLOVERRIDES="mscoree,mshtml="
wine_ok=""
setup_wine() {
  local t
  writable_tmp || { echo "wine: no writable /tmp for Wine's server"; return 1; }
  t=$(now_ms)
  mkdir -p "$WINEPREFIX"
  tar -xf "$prefix_tar" -C "$WINEPREFIX" || { echo "wine: cannot unpack $prefix_tar"; return 1; }
  timing prefix_unpack_ms $(($(now_ms) - t))
  # One server for every scenario: Wine's services (winebus among them) start
  # once, not once a scenario. Its output goes to a file: the services inherit it.
  t=$(now_ms)
  wineserver -p </dev/null >"$out/wineserver.log" 2>&1
  # The first program starts the services; what it lists is Wine's view before any dongle.
  # The command line's list exits 4 when no dongle is there, which is the case.
  local list=("$probe_exe" --list) rc
  [ -n "$probe_exe" ] || list=("$cli_exe" list --json)
  timeout 300 wine "${list[@]}" </dev/null >"$out/wine-start.out" 2>"$out/wine-start.err"
  rc=$?
  timing wine_start_ms $(($(now_ms) - t))
  [ $rc -eq 0 ] || [ $rc -eq 4 ] || { echo "wine: the first program exited $rc (see wine-start.err)"; return 1; }
  if [ -n "$probe_exe" ] && ! grep -q '"event":"list"' "$out/wine-start.out"; then
    echo "wine: SetupAPI listed nothing"
    return 1
  fi
}

stop_wine() {
  local t
  t=$(now_ms)
  timeout 30 wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1 || echo "wine: the server did not end within 30 s"
  timing wine_stop_ms $(($(now_ms) - t))
}

# wait_for_any REGEX SECONDS FILE...: true once a line of one of FILES matches.
wait_for_any() {
  local re=$1 secs=$2
  shift 2
  local end=$(($(now_ms) + secs * 1000))
  while [ "$(now_ms)" -lt "$end" ]; do
    grep -qiE "$re" "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# start_win MODE IMAGE [OPTION...]: the upgrade of one dongle, by the command
# line (with the options) or the stand-in, in the background, its output in
# files (never a pipe: Wine's services could inherit it). Its pid is the
# Windows process's own.
start_win() {
  local image
  image="$(winpath "$2")"
  shift 2
  local args
  if [ -n "$cli_exe" ]; then
    echo q7-upgrade-cli.exe >"$dir/tool"
    args=("$cli_exe" upgrade --wait 120 --json --image "$image" "$@")
  else
    echo e2e-win-probe.exe >"$dir/tool"
    note "the stand-in e2e-win-probe.exe runs: $winbuild has no cli/q7-upgrade-cli.exe"
    args=("$probe_exe" --image "$image" --wait 120)
  fi
  wine "${args[@]}" </dev/null >"$dir/tool.out" 2>"$dir/tool.err" &
  tool_pid=$!
  # The dongle must arrive while the program waits: a rescan must find it.
  wait_for_any 'waiting' 60 "$dir/tool.out" "$dir/tool.err" || note "the program never said it was waiting"
}

# plugged: after the plug-in, how long the program's rescans took to find and
# open the dongle (to the 0.1 s; for the log, nothing is judged on it).
plugged() {
  tool_t0=$(now_ms)
  if wait_for_any 'connected' 60 "$dir/tool.out" "$dir/tool.err"; then
    note "the program had the dongle open $(($(now_ms) - tool_t0)) ms after the plug-in"
  else
    note "the program did not open the dongle within 60 s of the plug-in"
  fi
}

# finish_win SECONDS [SINCE]: waits for the program to end on its own and
# keeps its exit code. SINCE names the moment tool_t0 holds (the plug-in).
finish_win() {
  local since="${2:-the plug-in}"
  local end=$(($(now_ms) + $1 * 1000))
  while kill -0 "$tool_pid" 2>/dev/null && [ "$(now_ms)" -lt "$end" ]; do sleep 0.2; done
  if kill -0 "$tool_pid" 2>/dev/null; then
    note "HANG: the program did not end within $1 s of $since"
    kill -KILL "$tool_pid" 2>/dev/null
  fi
  wait "$tool_pid"
  echo $? >"$dir/tool.rc"
  note "the program ended $(($(now_ms) - tool_t0)) ms after $since, exit code $(cat "$dir/tool.rc")"
}

# needs_cli: true when the command line is there; otherwise the scenario is skipped.
needs_cli() {
  [ -n "$cli_exe" ] && return 0
  echo "$winbuild has no cli/q7-upgrade-cli.exe yet; this scenario needs it" >"$dir/skip"
  return 1
}

scenario_wine_upgrade() {
  "$build/tests/e2e/e2e-test-image" "$dir/image.bin" || note "could not write the test image"
  # From the uncached 9p share, not the tmpfs copy the other scenarios run.
  local cli_exe="${cli_exe:+$winbuild/cli/q7-upgrade-cli.exe}"
  [ -n "$cli_exe" ] && note "the program runs from the share: $cli_exe"
  trace_start
  start_win upgrade "$dir/image.bin"
  # The image is a vendor's, so the dongle passes for a real one.
  start_sim --phys "$real_phys" --exit-after 300
  plugged
  finish_win 180
  # Anything sent after the verdict would arrive within this.
  sleep 1
  stop "$sim_pid" q7-dongle-sim
  trace_stop
}

scenario_wine_unplug() {
  "$build/tests/e2e/e2e-test-image" "$dir/image.bin" || note "could not write the test image"
  trace_start
  start_win upgrade "$dir/image.bin"
  # Data report 300 never reaches the firmware: the dongle leaves the bus there.
  start_sim --phys "$real_phys" --unplug-at-data 300 --exit-after 300
  plugged
  finish_win 180
  stop "$sim_pid" q7-dongle-sim
  trace_stop
}

scenario_wine_gamepad() {
  "$build/tests/e2e/e2e-test-image" "$dir/image.bin" || note "could not write the test image"
  # The trace shows which id byte each report entered the kernel with.
  trace_start
  start_win upgrade "$dir/image.bin"
  # As a real gamepad does, it comes back as the dongle once it has taken
  # Begin Download, at the same port: --wait follows it there.
  start_sim --variant 2217 --phys "$real_phys" --switch-after-begin 500 --exit-after 300
  plugged
  finish_win 180
  # A repeated or further report would arrive within this.
  sleep 1
  stop "$sim_pid" q7-dongle-sim
  trace_stop
}

# A reply that never comes: the dongle takes Begin Download but never answers
# it, and the command line waits 2 s (--reply-timeout) for it. The reply
# read is the same at every step; this one comes before the stream, which
# would take half a minute here.
scenario_wine_timeout() {
  needs_cli || return
  "$build/tests/e2e/e2e-test-image" "$dir/image.bin" || note "could not write the test image"
  trace_start
  start_win upgrade "$dir/image.bin" --reply-timeout 2
  start_sim --phys "$real_phys" --fault begindownload=silent --exit-after 300
  plugged
  finish_win 180
  # Anything sent after the verdict would arrive within this.
  sleep 1
  stop "$sim_pid" q7-dongle-sim
  trace_stop
}

# usbhid's quirk NO_OUTPUT_REPORTS_ON_INTR_EP (0x40000) for the dongle's ids:
# hidraw then sends its output reports as SET_REPORT requests. It holds for
# devices added while usbhid is loaded with it (any bus: the lookup is the
# HID core's), so it is loaded for one scenario only.
usbhid_quirk() {
  local m
  for m in usb-common usbcore; do
    busybox insmod "/run/q7-modules/$m.ko" || { note "cannot load $m"; return 1; }
  done
  busybox insmod /run/q7-modules/usbhid.ko quirks=0x1d79:0x05c1:0x40000 || { note "cannot load usbhid"; return 1; }
}
usbhid_unload() {
  busybox rmmod usbhid usbcore usb_common ||
    note "usbhid stayed loaded: its quirk holds for the scenarios after this one"
}

# A write that stalls: the dongle takes data report 70 (past the stream's
# first 4 KiB pause), then stops reading.
# An output report written to hidraw goes into uhid's queue and write()
# returns at once, whatever the dongle does (a full queue drops reports), so
# nothing would wait there. Over the control pipe, as usbhid's quirk sends
# them, the writer waits for the dongle's answer, up to the kernel's 5 s, as a
# USB write waits for a dongle that stops taking reports. Under Wine that
# wait is inside WriteFile (its HID class writes in the dispatch routine), so
# the run ends with the kernel's failed write after 5 s, not at the program's
# 1 s deadline (tests/e2e/README.md).
scenario_wine_stall() {
  needs_cli || return
  "$build/tests/e2e/e2e-test-image" "$dir/image.bin" || note "could not write the test image"
  usbhid_quirk || return
  trace_start
  start_win upgrade "$dir/image.bin"
  start_sim --phys "$real_phys" --stall-after-data 70 --exit-after 300
  plugged
  if wait_for "$dir/transcript" '^T [0-9]+ 1 stall$' 120; then
    tool_t0=$(now_ms)
    finish_win 60 "the dongle's stall"
  else
    note "the dongle never stopped reading"
    finish_win 180
  fi
  stop "$sim_pid" q7-dongle-sim
  trace_stop
  usbhid_unload
}

# Two dongles at once, each a simulator of its own with a USB port's path and
# serial stationK-PLUG, its transcript in simK/. Only the command line has a station.
scenario_wine_station() {
  if [ -z "$cli_exe" ]; then
    echo "$winbuild has no cli/q7-upgrade-cli.exe yet; the station needs it" >"$dir/skip"
    return
  fi
  "$build/tests/e2e/e2e-test-image" "$dir/image.bin" || note "could not write the test image"
  echo q7-upgrade-cli.exe >"$dir/tool"
  trace_start
  # A worker silent for the reply timeout and 15 s is killed: Wine starting a worker in this
  # one-vCPU guest under load has taken more than the default's 25 s.
  wine "$cli_exe" station --image "$(winpath "$dir/image.bin")" --reply-timeout 60 --json </dev/null \
    >"$dir/station.jsonl" 2>"$dir/station.err" &
  local station_pid=$! k sims=()
  wait_for "$dir/station.jsonl" '"event":"ready"' 60 || note "the station never said it was ready"
  for k in 1 2; do
    mkdir -p "$dir/sim$k"
    "$sim" --realtime --phys "usb-0000:00:14.0-$k/input0" --serial "station$k" --transcript "$dir/sim$k/transcript" \
      --exit-after 300 2>"$dir/sim$k/log" &
    sims+=($!)
  done
  local end=$(($(now_ms) + 240000))
  while [ "$(grep -c '"event":"result"' "$dir/station.jsonl")" -lt 2 ] && [ "$(now_ms)" -lt "$end" ]; do
    sleep 0.5
  done
  [ "$(grep -c '"event":"result"' "$dir/station.jsonl")" -ge 2 ] || note "fewer than 2 results within 240 s"
  sleep 1
  for k in 1 2; do stop "${sims[$((k - 1))]}" "q7-dongle-sim $k"; done
  # Ctrl-C: Wine turns SIGINT into the console's CTRL_C_EVENT.
  if kill -0 "$station_pid" 2>/dev/null; then
    kill -INT "$station_pid"
    for _ in $(seq 200); do kill -0 "$station_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$station_pid" 2>/dev/null && { note "HANG: the station did not end within 20 s of SIGINT"; kill -KILL "$station_pid"; }
  else
    note "EARLY-EXIT: the station ended before it was told to"
  fi
  wait "$station_pid"
  echo $? >"$dir/station.rc"
  trace_stop
}

if setup_wine; then
  wine_ok=1
else
  echo "wine: setup failed; every scenario fails"
fi

status=0
for s in "${scenarios[@]}"; do
  dir="$out/$s"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "scenario $s"
  t0=$(now_ms)
  if [ -z "$wine_ok" ]; then
    note "Wine did not start in the guest (see wine-start.err and the console)"
  elif declare -F "scenario_$s" >/dev/null; then
    "scenario_$s"
  else
    note "unknown scenario"
    status=2
  fi
  echo $(($(now_ms) - t0)) >"$dir/wall_ms"
  timing "scenario_${s}_ms" "$(cat "$dir/wall_ms")"
  touch "$dir/done"
done
[ -n "$wine_ok" ] && stop_wine
exit $status
