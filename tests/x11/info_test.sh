#!/usr/bin/env bash
# shellcheck disable=SC2154  # a, b, c and a_in are set by start_fixture (printf -v)
# --list and several windows of one title, run under with-x.sh --openbox and
# a private line-in:
#   info_test.sh SCENARIO VIDLOOM FIXTURE
set -u
scenario=$1 exe=$2 fixture=$3
dir=$(mktemp -d)
fixtures=()
cleanup() {
  local i
  for i in "${fixtures[@]}"; do eval "exec ${i}>&-"; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL $scenario: $*"; for f in "$dir"/*.txt; do echo "--- $f:"; cat "$f"; done; exit 1; }
cd "$dir" || exit 1

# start_fixture VAR TITLE SIZE POS [OPTION...]: starts a fixture window,
# waits until it shows, and sets VAR to its id as vidloom prints ids
# (0x%08X), VAR_in to the descriptor that commands it and VAR_out to the
# one it answers on.
start_fixture() {
  local var=$1 in out line
  local fifo_in=$dir/$var.in fifo_out=$dir/$var.out
  mkfifo "$fifo_in" "$fifo_out"
  "$fixture" --title "$2" --size "$3" --pos "$4" "${@:5}" <"$fifo_in" >"$fifo_out" &
  exec {in}>"$fifo_in"
  exec {out}<"$fifo_out"
  fixtures+=("$in")
  read -r -t 20 line <&"$out" || fail "fixture window $2 did not start"
  [[ $line == ready* ]] || fail "fixture window $2: $line"
  printf -v "$var" '0x%08X' "$((${line#ready }))"
  printf -v "${var}_in" '%s' "$in"
  printf -v "${var}_out" '%s' "$out"
}

# in_order LINE...: the lines are in list.txt, exactly and in this order.
in_order() {
  local last=0 n
  for l in "$@"; do
    n=$(grep -nxF -- "$l" list.txt | head -n 1 | cut -d: -f1)
    [ -n "$n" ] && [ "$n" -gt "$last" ] || return 1
    last=$n
  done
}
# first_is LINE: list.txt begins with LINE.
first_is() { [ "$(head -n 1 list.txt)" = "$1" ]; }

# list_until CHECK...: runs --list until CHECK succeeds (a window manager
# maps and stacks windows a little after the fixture has drawn them), at
# most 10 s.
list_until() {
  local until=$((SECONDS + 10))
  while :; do
    "$exe" --list >list.txt 2>list-err.txt
    rc=$?
    [ $rc -eq 0 ] || fail "--list: exit code $rc"
    "$@" && return 0
    [ $SECONDS -ge $until ] && fail "--list never passed: $*"
    sleep 0.1
  done
}

# pels FILE W H RRGGBB [X Y W H RRGGBB]: every picture of the movie is
# W x H pels of the first colour, the rectangle given (if any) of the second.
pels() {
  python3 - "$@" <<'PY' || fail "pictures of $1: not $2 x $3 pels of ${*:4}"
import subprocess, sys
f, w, h, base = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
rx, ry, rw, rh, inner = 0, 0, 0, 0, base
if len(sys.argv) > 5:
    rx, ry, rw, rh = map(int, sys.argv[5:9])
    inner = bytes.fromhex(sys.argv[9])
size = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                       "-of", "csv=p=0", f], capture_output=True, text=True).stdout.strip()
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", f, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                     capture_output=True).stdout
row = b"".join(inner if rx <= x < rx + rw else base for x in range(w))
want = b"".join(row if ry <= y < ry + rh else base * w for y in range(h))
sys.exit(0 if size == f"{w},{h}" and raw and raw == want * (len(raw) // len(want)) else 1)
PY
}
# wait_note FILE TEXT PID: waits up to 20 s for TEXT in FILE while PID runs.
wait_note() {
  local until=$((SECONDS + 20))
  while ! grep -qF -- "$2" "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || fail "ended before saying: $2"
    [ $SECONDS -ge $until ] && fail "never said: $2"
    sleep 0.02
  done
}
# wait_end PID SECONDS [box]: waits for PID to end (answering an error box
# with Enter when asked to); sets rc.
wait_end() {
  local until=$((SECONDS + $2)) id
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -ge $until ] && { kill -9 "$1"; fail "did not end within $2 s"; }
    if [ "${3:-}" = box ]; then
      id=$(xdotool search --name '^Application Error$' 2>/dev/null | head -n 1)
      [ -n "$id" ] && xdotool windowactivate --sync "$id" key Return 2>/dev/null
    fi
    sleep 0.05
  done
  wait "$1"
  rc=$?
}
note="vidloom: click the window to record (Escape or Ctrl-C to cancel; 30 s)"

case $scenario in
  by_id)
    start_fixture a "QIVU" 160x120 20,20 --solid 3366CC
    start_fixture b "Other" 200x100 300,20 --solid CC6633
    list_until in_order "$b 200x100 \"Other\"" "$a 160x120 \"QIVU\""
    frame=$(xwininfo -id "$b" -tree | awk '/Parent window id:/ {print $4}')
    [ "$(xwininfo -id "$frame" -tree | awk '/Parent window id:/ {print $4}')" = "$(xwininfo -root | awk '/Window id:/ {print $4}')" ] ||
      frame=$(xwininfo -id "$frame" -tree | awk '/Parent window id:/ {print $4}')
    # The forms --list, xwininfo (0x hex without leading zeros), decimal and
    # $ hexadecimal; the frame's id; /T is not looked at. The output name
    # is a path from the root.
    for form in "$b" "$(printf '0x%x' "$b")" "$((b))" "\$$(printf '%x' "$b")" "$frame"; do
      timeout 60 "$exe" /S:1 /D:ZOMPA /T:QIVU "/I:$form" "$dir/byid" 2>err.txt </dev/null
      rc=$?
      [ $rc -eq 0 ] || fail "/I:$form: exit code $rc"
      pels byid.AVI 200 100 CC6633
    done
    # /W still takes the frame.
    timeout 60 "$exe" /S:1 /D:ZOMPA /W "/I:$b" byid 2>err.txt </dev/null || fail "/W /I: exit code $?"
    size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 byid.AVI)
    [ "$size" = "$(xwininfo -id "$frame" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "," h}')" ] ||
      fail "/W /I recorded $size, not the frame"
    rm -f byid.AVI byid.WAV
    ;;
  pick)
    start_fixture a "QIVU" 160x120 20,20 --solid 3366CC
    start_fixture b "Other" 200x100 300,20 --solid CC6633
    list_until in_order "$b 200x100 \"Other\"" "$a 160x120 \"QIVU\""
    start=$SECONDS
    "$exe" /I /S:1 /D:ZOMPA picked 2>err.txt </dev/null &
    pid=$!
    wait_note err.txt "$note" "$pid"
    # The recording time counts from the click, not from the start.
    sleep 2
    xdotool mousemove --sync --window "$((b))" 30 30 click 1
    wait_end "$pid" 60
    [ $rc -eq 0 ] || fail "exit code $rc"
    [ $((SECONDS - start)) -ge 2 ] || fail "ended before the click"
    pels picked.AVI 200 100 CC6633
    wave=$(python3 -c 'import wave,sys; w=wave.open(sys.argv[1]); print(w.getnframes()/w.getframerate())' picked.WAV)
    python3 -c 'import sys; sys.exit(0 if 0.95 <= float(sys.argv[1]) <= 1.2 else 1)' "$wave" ||
      fail "the sound lasts $wave s, not the 1 s after the click"
    rm -f picked.AVI picked.WAV
    ;;
  pick_escape | pick_stop | pick_timeout)
    start_fixture a "QIVU" 160x120 20,20
    "$exe" /I /S:1 clip 2>err.txt </dev/null &
    pid=$!
    wait_note err.txt "$note" "$pid"
    case $scenario in
      pick_escape)
        xdotool key Escape
        wait_end "$pid" 20 box
        message="No window was picked: Escape was pressed."
        ;;
      pick_stop)
        kill -INT "$pid"
        # At once, and without a box that waits for an answer.
        wait_end "$pid" 3
        message="No window was picked: stopped before a click."
        grep -q "stopped by force" err.txt && fail "ended by the forced stop"
        ;;
      pick_timeout)
        wait_end "$pid" 60 box
        message="No window was picked: no click within 30 s."
        ;;
    esac
    [ "$rc" -eq 1 ] || fail "exit code $rc"
    grep -qxF "$message" err.txt || fail "no message: $message"
    [ -z "$(find . -mindepth 1 -maxdepth 1 ! -name '*.txt' ! -name '*.in' ! -name '*.out')" ] || fail "created files: $(ls)"
    ;;
  xwayland)
    # An X11 application on a Wayland desktop (XWayland under Weston), found
    # by its title and by its id; a rectangle shows that rows and columns
    # land where they belong.
    start_fixture a "On Wayland" 200x100 100,100 --solid 3366CC
    echo "fill 20 10 30 40 CC6633" >&"$a_in"
    if ! read -r -t 10 line <&"$a_out" || [ "$line" != ok ]; then fail "the fixture did not fill"; fi
    list_until in_order "$a 200x100 \"On Wayland\""
    timeout 60 "$exe" "/T:On Wayland" /S:1 /D:ZOMPA bytitle 2>err.txt </dev/null || fail "by title: exit code $?"
    pels bytitle.AVI 200 100 3366CC 20 10 30 40 CC6633
    timeout 60 "$exe" "/I:$a" /S:1 /D:ZOMPA byid 2>err.txt </dev/null || fail "by id: exit code $?"
    pels byid.AVI 200 100 3366CC 20 10 30 40 CC6633
    rm -f bytitle.AVI bytitle.WAV byid.AVI byid.WAV
    ;;
  list)
    start_fixture a "QIVU" 160x120 20,20
    start_fixture b "QIVU" 200x100 300,20
    start_fixture c $'bad\e[2Jtitle' 50x40 300,300
    # Topmost first: c was shown last, then b, then a.
    list_until in_order "$c 50x40 \"bad\\x1B[2Jtitle\"" "$b 200x100 \"QIVU\"" "$a 160x120 \"QIVU\""
    grep -q $'\e' list.txt && fail "an escape character reached standard output"
    [ -s list-err.txt ] && fail "wrote to standard error"
    # Every line names a window, its client size and a quoted title.
    bad=$(grep -Ev '^0x[0-9A-F]{8} ([0-9]+x[0-9]+|no client area) ".*"$' list.txt)
    [ -z "$bad" ] || fail "lines not in the form: $bad"
    # Raised, a comes first.
    echo raise >&"$a_in"
    list_until first_is "$a 160x120 \"QIVU\""
    [ -z "$(find . -mindepth 1 -maxdepth 1 ! -name list.txt ! -name list-err.txt ! -name '*.in' ! -name '*.out')" ] || fail "created files: $(ls)"
    ;;
  twin)
    start_fixture a "QIVU" 160x120 20,20
    start_fixture b "QIVU" 200x100 300,20
    list_until in_order "$b 200x100 \"QIVU\"" "$a 160x120 \"QIVU\""
    # "--help" beside other arguments keeps its described meaning, a name;
    # "./--help" is that name alone.
    timeout 60 "$exe" /S:1 ./--help 2>err.txt </dev/null
    rc=$?
    [ $rc -eq 0 ] || fail "exit code $rc"
    grep -qxF "vidloom: 2 windows are titled \"QIVU\"; recording the topmost, window $b (200 x 100 pels)" err.txt ||
      fail "no note of the two windows and the one taken"
    size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 -- --help.AVI)
    [ "$size" = "200,100" ] || fail "recorded $size, not window b's 200,100"
    echo raise >&"$a_in"
    list_until first_is "$a 160x120 \"QIVU\""
    timeout 60 "$exe" /S:1 --help --version 2>err.txt </dev/null
    rc=$?
    [ $rc -eq 0 ] || fail "exit code $rc"
    grep -qxF "vidloom: 2 windows are titled \"QIVU\"; recording the topmost, window $a (160 x 120 pels)" err.txt ||
      fail "no note of the two windows and the raised one taken"
    size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 -- --version.AVI)
    [ "$size" = "160,120" ] || fail "recorded $size, not window a's 160,120"
    ;;
  *)
    fail "unknown scenario"
    ;;
esac
echo "$scenario passed"
