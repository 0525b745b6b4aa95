#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs in the e2e guest (a chroot of the host's root, with uhid and udevd up):
# each scenario starts the real q7-upgrade offscreen and plugs q7-dongle-sim in,
# and leaves the tool's log, the dongle's transcript and the wall time in
# OUT/<scenario>/ for e2e-check to judge on the host.
#
#   scenarios.sh --build BUILD_DIR --src SOURCE_DIR --out OUT SCENARIO...
set -uo pipefail

build="" src="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --src) src="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) break ;;
  esac
done
tool="$build/ui/q7-upgrade"
cli="$build/cli/q7-upgrade-cli"
sim="$build/tools/q7-dongle-sim/q7-dongle-sim"
udevadm="${Q7_UDEVADM:-udevadm}"
udevadm() { LD_LIBRARY_PATH="${Q7_UDEV_LIBS:-}" "$udevadm" "$@"; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
note() { echo "$*" >>"$dir/notes"; echo "  $*"; }

# wait_for FILE REGEX SECONDS: true once a line of FILE matches.
wait_for() {
  local end=$(( $(now_ms) + $3 * 1000 ))
  while [ "$(now_ms)" -lt "$end" ]; do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

export XDG_RUNTIME_DIR=/run/xdg
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# A command the tool runs under, e.g. one that drops root (set per scenario).
run_as=()

# start_tool [PLATFORM [ARG...]]
start_tool() {
  local platform="${1:-offscreen}"
  [ $# -gt 0 ] && shift
  # The window's debug channel carries every status, version, percentage and message box shown.
  QT_QPA_PLATFORM="$platform" QT_LOGGING_RULES="q7.ui.debug=true" \
    "${run_as[@]}" "$tool" "$@" >"$dir/tool.log" 2>&1 &
  tool_pid=$!
  # The tool only reacts to arrivals, so its udev monitor must be up before the
  # plug-in. It logs its title once the window is up; give the monitor a moment more.
  if ! wait_for "$dir/tool.log" 'title: ' 30; then
    note "the tool showed no window within 30 s of starting"
  fi
  sleep 1
}

# stop PID NAME: SIGTERM, then SIGKILL after 10 s; notes a hang.
stop() {
  local pid=$1 name=$2 i rc
  if ! kill -0 "$pid" 2>/dev/null; then
    # Nothing here ends on its own: a crash, or an exit nobody asked for.
    wait "$pid" 2>/dev/null
    rc=$?
    note "EARLY-EXIT: $name had already ended (status $rc)"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  note "HANG: $name did not end within 10 s of SIGTERM"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# The moment each report enters the kernel, from inside the tool's write():
# the sim's receive times also carry the guest's scheduling delays, so one late
# receive makes the next gap look short. The write-side times bound the tool's
# pauses from below without that noise (the pause starts after write() returns).
tracing=/sys/kernel/tracing
trace_start() {
  mountpoint -q $tracing || mount -t tracefs tracefs $tracing 2>/dev/null
  if [ ! -w $tracing/kprobe_events ]; then
    note "no kernel tracing: pacing is judged on receive times"
    return
  fi
  echo 0 >$tracing/tracing_on
  echo mono >$tracing/trace_clock
  echo 8192 >$tracing/buffer_size_kb
  : >$tracing/trace
  : >$tracing/kprobe_events
  # uhid's output callback (hid, buf, count); its name differs between kernels.
  # dev= is the hid_device: it tells apart dongles written by one task (Wine's bus driver).
  local fn ok=""
  echo 'p:q7/hidopen uhid_hid_open dev=%di:x64' >>$tracing/kprobe_events 2>/dev/null || true
  for fn in uhid_hid_output_report uhid_hid_output_raw; do
    echo "p:q7/hidout $fn dev=%di:x64 len=%dx:u64 id=+0(%si):u8 mark=+1(%si):u8" >>$tracing/kprobe_events 2>/dev/null && ok=1 && break
  done
  if [ -z "$ok" ] || [ ! -d $tracing/events/q7/hidopen ]; then
    note "kprobes refused ($(tail -n 3 $tracing/error_log | tr '\n' ' ')): pacing is judged on receive times"
    : >$tracing/kprobe_events
    return
  fi
  echo 1 >$tracing/events/q7/enable
  echo 1 >$tracing/tracing_on
}
trace_stop() {
  [ -w $tracing/kprobe_events ] || return
  echo 0 >$tracing/tracing_on
  grep -E 'hidout:|hidopen:' $tracing/trace >"$dir/writes" || true
  echo 0 >$tracing/events/q7/enable
  : >$tracing/kprobe_events
}

start_sim() {
  "$sim" --realtime --transcript "$dir/transcript" --exit-after 120 "$@" 2>"$dir/sim.log" &
  sim_pid=$!
}

# A USB port's physical path: a simulator announcing it passes for a real dongle.
real_phys="usb-0000:00:14.0-4/input0"

# hidraw_of_plug N [PHYS]: the hidraw node of plug-in N of the simulator, once
# udev announced it; PHYS when the simulator was given --phys.
hidraw_of_plug() {
  local n=$1 phys="${2:-q7-dongle-sim/$1}" i d
  for i in $(seq 50); do
    for d in /sys/class/hidraw/hidraw*; do
      grep -qxF "HID_PHYS=$phys" "$d/device/uevent" 2>/dev/null && { echo "/dev/${d##*/}"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

scenario_full() {
  start_tool
  trace_start
  start_sim
  wait_for "$dir/tool.log" 'status: (PASS|FAIL)' 90 || note "no PASS or FAIL within 90 s"
  # Anything the tool sent after its verdict would show up here.
  sleep 1
  stop "$sim_pid" q7-dongle-sim
  wait_for "$dir/tool.log" 'status: Disconnected' 10 || note "no Disconnected after the unplug"
  stop "$tool_pid" q7-upgrade
  trace_stop
}

scenario_replug() {
  start_tool
  trace_start
  # Data report 300 never reaches the firmware: the dongle leaves the bus there.
  start_sim --unplug-at-data 300 --replug-after 1500
  wait_for "$dir/transcript" '^P [0-9]+ 2 ' 30 || note "the simulator never plugged in again"
  wait_for "$dir/tool.log" 'status: PASS' 90 || note "no PASS after the re-plug within 90 s"
  sleep 1
  stop "$sim_pid" q7-dongle-sim
  stop "$tool_pid" q7-upgrade
  trace_stop
}

scenario_wrongdat() {
  start_tool
  start_sim --fault wrong-readbacks=5
  wait_for "$dir/tool.log" 'status: (PASS|FAIL)' 90 || note "no PASS or FAIL within 90 s"
  # Long enough for a second version query or FileIsOK to arrive, were one sent.
  sleep 2
  stop "$sim_pid" q7-dongle-sim
  stop "$tool_pid" q7-upgrade
}

# Only the dongle's arrival starts an upgrade, and the search tries the dongle
# first, then the gamepad. A device with the dongle's ids but not its
# descriptor announces the arrival and fails the dongle's capability test, so
# the search settles on the gamepad.
scenario_gamepad() {
  start_tool
  start_sim --variant 2217
  hidraw_of_plug 1 >/dev/null || note "the gamepad got no hidraw node"
  "$sim" --variant 2217 --usb-id 1D79:05C1 --transcript "$dir/trigger.transcript" --exit-after 120 \
    2>"$dir/trigger.log" &
  trigger_pid=$!
  wait_for "$dir/transcript" ' Begin Download ' 60 || note "no Begin Download within 60 s"
  # A repeated or further report would arrive within this.
  sleep 2
  stop "$trigger_pid" "q7-dongle-sim (trigger)"
  stop "$sim_pid" q7-dongle-sim
  stop "$tool_pid" q7-upgrade
}

# The built-in image is the placeholder, so a dongle that is not the simulator
# must get the version query and nothing else, and the window must say why.
scenario_realdongle() {
  start_tool
  start_sim --phys "$real_phys"
  hidraw_of_plug 1 "$real_phys" >"$dir/node" || note "no hidraw node with the physical path $real_phys"
  wait_for "$dir/tool.log" 'box: ' 60 || note "no message box within 60 s"
  wait_for "$dir/tool.log" 'status: (PASS|FAIL)' 10 || note "no PASS or FAIL within 10 s of the box"
  # A report sent after the refusal would arrive within this.
  sleep 2
  stop "$sim_pid" q7-dongle-sim
  stop "$tool_pid" q7-upgrade
}

# The same real-looking dongle with an image supplied on the command line: the
# whole upgrade, byte for byte from the file.
scenario_vendorimage() {
  "$build/tests/e2e/e2e-test-image" "$dir/image.bin" || note "could not write the test image"
  start_tool offscreen --image "$dir/image.bin"
  trace_start
  start_sim --phys "$real_phys"
  hidraw_of_plug 1 "$real_phys" >"$dir/node" || note "no hidraw node with the physical path $real_phys"
  wait_for "$dir/tool.log" 'status: (PASS|FAIL)' 90 || note "no PASS or FAIL within 90 s"
  sleep 1
  stop "$sim_pid" q7-dongle-sim
  stop "$tool_pid" q7-upgrade
  trace_stop
}

# A package signed with the test key, made by gcab and jcat-tool
# (tests/firmware/make-packages.sh), through the command line of the build
# that trusts that key, to a dongle that passes for real. The image is taken
# out of the cabinet with gcab, never with the tool's own reader, for
# e2e-check to compare byte by byte.
scenario_signedcab() {
  local cab="$build/tests/firmware/packages/good.cab" cli_key="$build/tests/cli/q7-upgrade-cli-test-key"
  if [ ! -f "$cab" ] || [ ! -x "$cli_key" ]; then
    echo "no signed package (firmware_make_packages: gcab and jcat-tool) or no test-key build" >"$dir/skip"
    return
  fi
  cp "$cab" "$dir/good.cab"
  mkdir -p /run/q7-signedcab/extracted
  gcab -x -C /run/q7-signedcab/extracted "$dir/good.cab" && cp /run/q7-signedcab/extracted/firmware.bin "$dir/image.bin" ||
    note "gcab could not take the image out of the package"
  echo q7-upgrade-cli-test-key >"$dir/tool"
  trace_start
  start_sim --phys "$real_phys"
  hidraw_of_plug 1 "$real_phys" >/dev/null || note "no hidraw node with the physical path $real_phys"
  # First the same package with its signature changed: refused, and the dongle, already there, gets nothing.
  XDG_STATE_HOME=/run/q7-signedcab "$cli_key" upgrade --image "$build/tests/firmware/packages/tampered-signature.cab" \
    --json >"$dir/tampered.out" 2>"$dir/tampered.err"
  echo $? >"$dir/tampered.rc"
  # The history on the guest's tmpfs, as in the station scenario.
  XDG_STATE_HOME=/run/q7-signedcab "$cli_key" upgrade --image "$dir/good.cab" --wait 60 --json \
    >"$dir/tool.out" 2>"$dir/tool.err"
  echo $? >"$dir/tool.rc"
  # A report sent after the result would arrive within this.
  sleep 1
  stop "$sim_pid" q7-dongle-sim
  trace_stop
}

# The command line's station with four dongles plugged in at once, each a
# simulator of its own with a USB port's path (so only the supplied image may
# go to it) and serial stationK-PLUG, by which e2e-check finds its runs. The
# fourth leaves mid-stream and comes back: its second arrival gets a run of
# its own. Each simulator keeps its transcript in simK/.
scenario_station() {
  "$build/tests/e2e/e2e-test-image" "$dir/image.bin" || note "could not write the test image"
  # The history lives on the guest's tmpfs: the out dir is 9p, which this
  # kernel maps read-only, and SQLite's WAL needs a shared writable mapping.
  local state=/run/q7-station-state k n
  rm -rf "$state"
  mkdir -p "$state"
  XDG_STATE_HOME="$state" "$cli" station --image "$dir/image.bin" --json >"$dir/station.jsonl" 2>"$dir/station.err" &
  local station_pid=$!
  wait_for "$dir/station.jsonl" '"event":"ready"' 30 || note "the station never said it was ready"
  trace_start
  local sims=()
  for k in 1 2 3 4; do
    mkdir -p "$dir/sim$k"
    local extra=()
    [ "$k" = 4 ] && extra=(--unplug-at-data 300 --replug-after 1500)
    "$sim" --realtime --phys "usb-0000:00:14.0-$k/input0" --serial "station$k" --transcript "$dir/sim$k/transcript" \
      --exit-after 240 "${extra[@]}" 2>"$dir/sim$k/log" &
    sims+=($!)
  done
  # Four first arrivals and the re-plug: five results.
  local end=$(( $(now_ms) + 180000 ))
  while [ "$(grep -c '"event":"result"' "$dir/station.jsonl")" -lt 5 ] && [ "$(now_ms)" -lt "$end" ]; do
    sleep 0.5
  done
  [ "$(grep -c '"event":"result"' "$dir/station.jsonl")" -ge 5 ] || note "fewer than 5 results within 180 s"
  # Anything sent after a verdict would arrive within this.
  sleep 1
  for k in 1 2 3 4; do stop "${sims[$((k - 1))]}" "q7-dongle-sim $k"; done
  # An idle station ends on the first Ctrl-C, with its summary.
  if kill -0 "$station_pid" 2>/dev/null; then
    kill -INT "$station_pid"
    for n in $(seq 100); do kill -0 "$station_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$station_pid" 2>/dev/null && { note "HANG: the station did not end within 10 s of SIGINT"; kill -KILL "$station_pid"; }
  else
    note "EARLY-EXIT: the station ended before it was told to"
  fi
  wait "$station_pid"
  echo $? >"$dir/station.rc"
  trace_stop
  XDG_STATE_HOME="$state" "$cli" history --csv >"$dir/history.csv" 2>"$dir/history.err" || note "history --csv failed"
  cp -r "$state" "$dir/state"
}

# The tool as a user the dongle's node is closed to: there is no seat here, so
# the rule's uaccess tag grants nobody anything and the node stays root's.
scenario_noperm() {
  local user=65534 home=/run/noperm-home
  mkdir -p -m 700 "$home"
  chown "$user:$user" "$home"
  run_as=(setpriv --reuid="$user" --regid="$user" --clear-groups env XDG_RUNTIME_DIR="$home" HOME="$home")
  # A checkout under a 0700 directory (what mktemp -d makes) is closed to that
  # user: run a copy it can reach, so the test is about the dongle's node.
  local own_tool="$tool"
  if ! "${run_as[@]}" test -x "$tool"; then
    mkdir -p -m 755 /run/noperm-bin
    install -m 755 "$tool" /run/noperm-bin/
    tool="/run/noperm-bin/$(basename "$own_tool")"
    "${run_as[@]}" test -x "$tool" || note "the unprivileged user cannot run $tool either"
  fi
  start_tool
  tool="$own_tool"
  run_as=()
  start_sim --phys "$real_phys"
  local node
  node="$(hidraw_of_plug 1 "$real_phys")" || note "no hidraw node with the physical path $real_phys"
  echo "$node" >"$dir/node"
  wait_for "$dir/tool.log" 'box: ' 60 || note "no message box within 60 s"
  # As the node was when the tool tried it, udevd's rules applied.
  [ -n "$node" ] && stat -c '%a %u %g' "$node" >"$dir/node-mode"
  # A report sent after all would arrive within this.
  sleep 1
  stop "$sim_pid" q7-dongle-sim
  stop "$tool_pid" q7-upgrade
}

# Read Version has no command-line switch and the offscreen platform takes no input
# from outside the process, so this one window runs on Qt's vnc platform
# (headless too) and gets Tab, Tab, Space: the tab stops are the path field,
# the file button and the Read Version box, in that order.
scenario_readversion() {
  start_tool "vnc:size=1024x768:port=5901"
  "$build/tests/e2e/e2e-vnc-keys" 5901 tab tab space >"$dir/vnc.log" 2>&1 || note "could not type into the window: $(cat "$dir/vnc.log")"
  sleep 0.5
  start_sim
  wait_for "$dir/tool.log" 'version: ' 60 || note "no version shown within 60 s"
  # Begin Download would follow the version at once in an upgrade.
  sleep 2
  stop "$sim_pid" q7-dongle-sim
  stop "$tool_pid" q7-upgrade
}

# The shipped rule (run-vm.sh put it into udevd's runtime rules directory
# before udevd started): the dongle's and the gamepad's hidraw nodes get the
# uaccess tag, another device's does not.
scenario_udevrule() {
  [ -f /run/udev/rules.d/70-q7-dongle.rules ] || { note "the rule is not installed in the guest"; return; }
  local plug=0 device node db tags i
  for device in "05c1 -" "2217 -" "05c1 1D79:05C2" "2217 0738:2218"; do
    set -- $device
    plug=$((plug + 1))
    if [ "$2" = "-" ]; then
      "$sim" --variant "$1" --exit-after 30 2>>"$dir/sim.log" &
    else
      "$sim" --variant "$1" --usb-id "$2" --exit-after 30 2>>"$dir/sim.log" &
    fi
    sim_pid=$!
    node="$(hidraw_of_plug 1)" || { note "plug $plug: no hidraw node"; stop "$sim_pid" sim; continue; }
    # udevd writes the device's database entry once it has run the rules on it.
    db="/run/udev/data/c$(cat /sys/class/hidraw/${node#/dev/}/dev)"
    for i in $(seq 50); do [ -e "$db" ] && break; sleep 0.1; done
    [ -e "$db" ] || note "plug $plug: udevd never processed $node"
    tags="$(udevadm info --query=property --name="$node" | sed -n 's/^TAGS=//p')"
    echo "device $1 ids ${2/-/own} node $node TAGS=$tags" >>"$dir/tags"
    # udevd's own rule parser, on this device, in this process.
    udevadm test "/sys/class/hidraw/${node#/dev/}" >>"$dir/udevadm-test.log" 2>&1 || true
    stop "$sim_pid" q7-dongle-sim
    for i in $(seq 50); do [ -e "$db" ] || break; sleep 0.1; done
  done
}

# scenarios-wine.sh sources this file for the helpers above and runs its own scenarios.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

status=0
for s in "$@"; do
  dir="$out/$s"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "scenario $s"
  t0=$(now_ms)
  if declare -F "scenario_$s" >/dev/null; then
    "scenario_$s"
  else
    note "unknown scenario"
    status=2
  fi
  echo $(( $(now_ms) - t0 )) >"$dir/wall_ms"
  echo "scenario $s: ran in $(cat "$dir/wall_ms") ms"
  touch "$dir/done"
done
exit $status
