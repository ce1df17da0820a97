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

# start_fixture VAR TITLE SIZE POS: starts a fixture window, waits until it
# shows, and sets VAR to its id as vidloom prints ids (0x%08X) and VAR_in to
# the descriptor that commands it.
start_fixture() {
  local var=$1 in out line
  local fifo_in=$dir/$var.in fifo_out=$dir/$var.out
  mkfifo "$fifo_in" "$fifo_out"
  "$fixture" --title "$2" --size "$3" --pos "$4" <"$fifo_in" >"$fifo_out" &
  exec {in}>"$fifo_in"
  exec {out}<"$fifo_out"
  fixtures+=("$in")
  read -r -t 20 line <&"$out" || fail "fixture window $2 did not start"
  [[ $line == ready* ]] || fail "fixture window $2: $line"
  printf -v "$var" '0x%08X' "$((${line#ready }))"
  printf -v "${var}_in" '%s' "$in"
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

case $scenario in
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
