#!/usr/bin/env bash
# One scenario of the shell and control window, run under with-x.sh --openbox:
#   shell_test.sh SCENARIO PROBE FIXTURE
set -u
scenario=$1 probe=$2 fixture=$3
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL $scenario: $*"; echo "--- stderr:"; cat "$dir/err" 2>/dev/null; exit 1; }

# Waits up to 20 s for a window whose name is exactly $1; prints its id.
# (By the clock: on a loaded machine each look takes a while itself.)
find_window() {
  local id until=$((SECONDS + 20))
  while [ $SECONDS -lt $until ]; do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.02
  done
  return 1
}
# Waits up to 5 s for process $1 to end; sets rc.
wait_exit() {
  for _ in $(seq 1 250); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; rc=$?; return 0; fi
    sleep 0.02
  done
  rc=timeout
  return 1
}
start_target() {
  coproc FIX { exec "$fixture" --title Target --size 160x120 --pos 300,300; }
  pids+=("$FIX_PID")
  read -r line <&"${FIX[0]}"
  [[ $line == ready* ]] || fail "fixture window did not start"
}
start_probe() {  # start_probe MODE ARGS...
  local mode=$1
  shift
  VL_PROBE=$mode "$probe" "$@" >"$dir/out" 2>"$dir/err" &
  ppid=$!
  pids+=("$ppid")
}

case $scenario in
  control_window)
    start_target
    start_probe record /T:Target
    id=$(find_window Vidloom) || fail "no window titled Vidloom"
    # openbox has placed and decorated it; sizes settle after the shell's resize.
    for _ in $(seq 1 100); do
      geo=$(xwininfo -id "$id" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
      [ "$geo" = 100x100 ] && break
      sleep 0.02
    done
    [ "$geo" = 100x100 ] || fail "size $geo, not 100x100"
    xprop -id "$id" WM_CLASS | grep -q '"vidloom", "vidloom"' || fail "WM_CLASS: $(xprop -id "$id" WM_CLASS)"
    xprop -id "$id" _NET_WM_NAME | grep -q '"Vidloom"' || fail "_NET_WM_NAME"
    xprop -root _NET_CLIENT_LIST | grep -qi "$(printf '0x%x' "$id")" || fail "not in the task list"
    xprop -id "$id" _NET_WM_STATE | grep -q SKIP_TASKBAR && fail "skips the task bar"
    # Motif hints: functions move, resize, minimize, close (46) and
    # decorations border, resize handles, title, menu, minimize (62); no
    # maximize in either.
    motif=$(xprop -id "$id" _MOTIF_WM_HINTS)
    [[ $motif == *"= 0x3, 0x2e, 0x3e, 0x0, 0x0" || $motif == *"= 3, 46, 62, 0, 0" ]] || fail "Motif hints: $motif"
    actions=$(xprop -id "$id" _NET_WM_ALLOWED_ACTIONS)
    for a in MINIMIZE RESIZE CLOSE MOVE; do
      echo "$actions" | grep -q "_NET_WM_ACTION_$a" || fail "cannot $a: $actions"
    done
    # Its area shows the dialog background, a light grey (212, 208, 200).
    eval "$(xdotool getwindowgeometry --shell "$id")"
    pel=$(import -window root -crop "1x1+$((X + 50))+$((Y + 50))" -depth 8 txt:- 2>/dev/null | tail -n 1)
    [[ $pel == *"(212,208,200)"* ]] || fail "area pel: $pel"
    kill -INT "$ppid"
    wait_exit "$ppid" || fail "did not end after SIGINT"
    [ "$rc" = 0 ] || fail "exit code $rc"
    ;;
  wm_close | sigint | sigterm)
    start_target
    start_probe record /T:Target
    find_window Vidloom >/dev/null || fail "no window titled Vidloom"
    sleep 0.2
    case $scenario in
      wm_close) wmctrl -c Vidloom || fail "wmctrl -c failed" ;;
      sigint) kill -INT "$ppid" ;;
      sigterm) kill -TERM "$ppid" ;;
    esac
    wait_exit "$ppid" || fail "did not end"
    [ "$rc" = 0 ] || fail "exit code $rc"
    grep -q "stopped after some grabs, pels ok" "$dir/out" || fail "recording thread: $(cat "$dir/out")"
    ;;
  finishes)
    start_target
    start_probe finish /T:Target
    wait_exit "$ppid" || fail "did not end by itself"
    [ "$rc" = 0 ] || fail "exit code $rc"
    grep -q "stopped after some grabs, pels ok" "$dir/out" || fail "recording thread: $(cat "$dir/out")"
    ;;
  error_box_ok | error_box_keys | no_target | error_box_sigterm | no_target_sigint)
    if [[ $scenario == no_target* ]]; then
      start_probe record "/T:Nobody Here"
      message='No window titled "Nobody Here" was found.'
    else
      start_target
      start_probe raise /T:Target
      message="The probe failed on purpose."
    fi
    id=$(find_window "Application Error") || fail "no error box"
    sleep 0.3
    kill -0 "$ppid" 2>/dev/null || fail "ended before the box was dismissed"
    grep -qF "$message" "$dir/err" || fail "report lacks: $message"
    head -n 1 "$dir/err" | grep -qE '^Exception Exception in module shell_probe at [0-9A-F]{8}\.$' || fail "first line"
    # The box is the program's: it bears the class the program registered.
    xprop -id "$id" WM_CLASS | grep -q '"vidloom", "vidloom"' || fail "box WM_CLASS: $(xprop -id "$id" WM_CLASS)"
    case $scenario in
      error_box_ok)
        eval "$(xdotool getwindowgeometry --shell "$id")"
        # The OK button: centred, 12 pels above the lower edge, 26 high.
        xdotool mousemove --window "$id" $((WIDTH / 2)) $((HEIGHT - 12 - 13)) click 1
        ;;
      error_box_keys)
        xdotool key --window "$id" a  # not a key that dismisses it
        sleep 0.2
        kill -0 "$ppid" 2>/dev/null || fail "ended on a key other than Enter or Escape"
        xdotool windowactivate --sync "$id" key Return
        ;;
      no_target) xdotool windowactivate --sync "$id" key Escape ;;
      # A box that nobody answers (no one at the screen, a session that
      # ends) must not keep the program alive.
      error_box_sigterm) kill -TERM "$ppid" ;;
      no_target_sigint) kill -INT "$ppid" ;;
    esac
    wait_exit "$ppid" || fail "did not end after the box was dismissed"
    [ "$rc" = 1 ] || fail "exit code $rc"
    if [[ $scenario == no_target* ]]; then
      xdotool search --name '^Vidloom$' >/dev/null 2>&1 && fail "a control window was left"
    fi
    ;;
  no_display)
    DISPLAY=:65000 VL_PROBE=record "$probe" /T:Target >"$dir/out" 2>"$dir/err" &
    ppid=$!
    wait_exit "$ppid" || fail "waited without a display"
    [ "$rc" = 1 ] || fail "exit code $rc"
    grep -q 'cannot open the X display ":65000"' "$dir/err" || fail "report"
    ;;
  *) fail "unknown scenario" ;;
esac
echo "PASS $scenario"
