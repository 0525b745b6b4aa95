#!/bin/sh
# SPDX-License-Identifier: MIT
# The station's live table in a real terminal (tmux) at 80x24, 60x20 and
# 200x50, and with a line's slots (--slots) at 80x24 and 132x40, with 16
# simulated dongles of which some fail: one header in all the pane's history,
# no line wider than the pane, and the whole summary on the last screen. The
# slot view (--view slots) at 80x24 and 132x40: no header at all, no line as
# wide as the pane, the last frame's tiles with their words, and the summary.
# Exits 77 (skipped) when tmux is missing.
#   station_tmux.sh Q7_UPGRADE_CLI [CAPTURE_DIR]
# CAPTURE_DIR keeps each size's last screen (station-WxH.txt, station-WxH-slots.txt).
set -u
cli=$1
keep=${2:-}
command -v tmux >/dev/null 2>&1 || { echo "tmux is missing: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/q7-station-tmux.XXXXXX")
sock="q7-station-$$"
tmux_() { tmux -L "$sock" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null; rm -rf "$work"' EXIT

dongles=ok,ok,ok,ok,ok,ok,wrong-readbacks=5,ok,ok,ok,ok,unplug-at-data=40,ok,ok,ok,ok
# A hub of four rows of four: sim1 is A1, sim7 B3, sim12 C4.
i=0
for row in A B C D; do
    for col in 1 2 3 4; do
        i=$((i + 1))
        echo "sim$i $row$col"
    done
done >"$work/slots.txt"
failed=0
fail() {
    echo "FAIL $size: $*"
    failed=1
    shown=1
}

for run in 80x24 60x20 200x50 80x24-slots 132x40-slots 80x24-tiles 132x40-tiles; do
    size=${run%-*}
    slots=
    tiles=
    [ "$run" != "$size" ] && slots="--slots $work/slots.txt"
    [ "$run" != "${run%-tiles}" ] && tiles="--view slots"
    w=${size%x*}
    shown=0
    h=${size#*x}
    # The pane's shell prints a mark after the station, and stays so that it can be read.
    tmux_ new-session -d -s "s$w" -x "$w" -y "$h" \
        "env TERM=xterm-256color LANG=C.UTF-8 XDG_STATE_HOME='$work/state' Q7_SIMULATED_TIME=virtual \
         '$cli' station --simulate=$dongles $slots $tiles; echo \"station-exit=\$?\"; sleep 600" || {
        fail "tmux could not start"
        continue
    }
    # Generous, only to catch a hang: the station ends by itself in well under a second of work.
    n=0
    while ! tmux_ capture-pane -p -t "s$w" | grep -q '^station-exit='; do
        n=$((n + 1))
        [ $n -gt 1200 ] && break
        sleep 0.1
    done
    screen="$work/screen-$run.txt"
    history="$work/history-$run.txt"
    tmux_ capture-pane -p -t "s$w" >"$screen"
    # -J joins the lines the terminal wrapped: a line too wide shows as one.
    tmux_ capture-pane -p -J -S - -t "s$w" >"$history"
    tmux_ kill-session -t "s$w"
    [ -n "$keep" ] && cp "$screen" "$keep/station-$run.txt"

    grep -q '^station-exit=1$' "$screen" || fail "no exit 1 (a run failed) on the last screen"
    headers=$(grep -c -E '^(SLOT|PORT|NODE) ' "$history")
    if [ -n "$tiles" ]; then
        [ "$headers" -eq 0 ] || fail "$headers table headers in the slot view"
        # The last frame, above the summary: B3's tile says FAIL, C4's ATTENTION, under their names.
        frame=$(awk '/^PASS 14  FAIL 2  RUNNING 0/ { f = "" } { f = f $0 "\n" } /^summary:/ { printf "%s", f; exit }' "$history")
        for want in '\| *B3 *\|' '\| *FAIL *\|' '\| *C4 *\|' '\| *ATTENTION *\|' '\| *D4 *\|'; do
            printf '%b' "$frame" | grep -q -E "$want" || fail "'$want' not in the last frame of tiles"
        done
        printf '%b' "$frame" | grep -q 'RUNNING [0-9]*%' && fail "a running tile left in the last frame"
    else
        [ "$headers" -eq 1 ] || fail "$headers table headers in the pane's history, not 1"
    fi
    # Erased cells come back as trailing blanks; a UTF-8 character takes one column (awk counts bytes).
    wide=$(LC_ALL=C sed -e 's/ *$//' -e 's/[\xc2-\xf4][\x80-\xbf]*/x/g' "$history" | awk -v w="$w" 'length($0) >= w' |
        head -3)
    [ -z "$wide" ] || fail "lines as wide as the pane: $wide"
    # The summary, whole: its head, the failure, the LEFT, every pass and the pace.
    if [ -n "$slots" ]; then
        [ -n "$tiles" ] || [ "$(grep -c -E '^SLOT ' "$history")" -eq 1 ] || fail "the table does not lead with its slots"
        failure='^  B3  sim7  FAIL at '
        left='^  C4  sim12  LEFT: plug it into C4 again'
    else
        failure='^  sim7  FAIL at '
        left='^  sim12  LEFT'
    fi
    for want in '^summary: 16 upgraded: 14 passed, 2 failed' "$failure" "$left" '^time per unit: '; do
        grep -q -E "$want" "$screen" || fail "'$want' not on the last screen"
    done
    grep -q -E '^PASS 14  FAIL 2  RUNNING 0' "$history" || fail "no final counter line"
    if [ $shown -ne 0 ]; then
        echo "--- last screen, $run:"
        cat "$screen"
    fi
done
# Made shorter and then taller again during the runs (in real time, so that they are still running):
# tmux pulls back the lines it had pushed into its scrollback, and no stale counter line or header
# may be among them.
size=resize
tmux_ new-session -d -s resize -x 80 -y 24 \
    "env TERM=xterm-256color LANG=C.UTF-8 XDG_STATE_HOME='$work/state-resize' \
     '$cli' station --simulate=ok,ok,ok,ok,ok,ok,ok,ok; echo station-exit; sleep 600" || fail "tmux could not start"
sleep 2
tmux_ resize-window -t resize -x 80 -y 10
sleep 1
tmux_ resize-window -t resize -x 80 -y 24
sleep 1.5
screen="$work/screen-resize.txt"
tmux_ capture-pane -p -t resize >"$screen"
# The station ends by itself: a kill would leave it and its workers writing their
# records into the folder this script is about to remove.
n=0
while ! tmux_ capture-pane -p -t resize | grep -q '^station-exit'; do
    n=$((n + 1))
    [ $n -gt 600 ] && break
    sleep 0.1
done
tmux_ kill-session -t resize
counters=$(grep -c '^PASS [0-9]*  FAIL' "$screen")
headers=$(grep -c -E '^(SLOT|PORT|NODE) ' "$screen")
[ "$counters" -eq 1 ] && [ "$headers" -eq 1 ] || fail "$counters counter lines and $headers headers after the resize"
[ "$shown" -ne 0 ] && cat "$screen"
exit $failed
