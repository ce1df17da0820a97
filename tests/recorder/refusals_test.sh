#!/usr/bin/env bash
# shellcheck disable=SC2317  # the functions the traps call
# Every refusal as a user meets it, from one table: exit code 1, the report's
# first line, and the lines that name the cause (the option, or the file or
# device and the system's reason). Runs under with-x.sh (depth 24, no window
# manager); the depth-8 case starts a server of its own.
#   refusals_test.sh VIDLOOM FIXTURE_WINDOW WITH_X
set -u
exe=$1 fixture=$2 with_x=$3
dir=$(mktemp -d)
fixture_pid=
cleanup() {
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null && wait "$fixture_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail=0

# The fixture ends when its standard input does: a pipe this script holds
# open (and no helper process that could outlive it).
mkfifo "$dir/in"
"$fixture" --title Target --size 64x48 >"$dir/fixture.out" 2>&1 <"$dir/in" &
exec 5>"$dir/in"
fixture_pid=$!
for _ in $(seq 1 250); do grep -q ready "$dir/fixture.out" && break; sleep 0.02; done
grep -q ready "$dir/fixture.out" || { echo "FAIL: the fixture window did not start"; exit 1; }

# Runs vidloom in a fresh folder (prepared by $prepare) and waits for its
# report. Before the window system starts, the report ends the program; after,
# an error box shows, which SIGTERM ends (as a user's Ctrl-C would).
# expect EXPECTED-LINE... -- ARGS...
expect() {
  local want=() a
  while [ "$1" != -- ]; do want+=("$1"); shift; done
  shift
  local run="$dir/run" rc
  rm -rf "$run" && mkdir "$run"
  (cd "$run" && eval "${prepare:-:}")
  # shellcheck disable=SC2086  # envs holds NAME=value words
  (cd "$run" && exec env ${envs:-} "$exe" "$@" 2>"$run/.err" >"$run/.out" </dev/null) &
  local pid=$!
  for _ in $(seq 1 500); do
    kill -0 "$pid" 2>/dev/null || break
    if [ -s "$run/.err" ] && xwininfo -root -tree 2>/dev/null | grep -q '"Application Error"'; then
      sleep 0.3
      kill -TERM "$pid"
      break
    fi
    sleep 0.02
  done
  wait "$pid"
  rc=$?
  if [ $rc -ne 1 ]; then echo "FAIL $*: exit code $rc, not 1"; fail=1; fi
  if ! head -n 1 "$run/.err" | grep -qE '^Exception [A-Za-z]+ in module vidloom at [0-9A-F]{8}\.$'; then
    echo "FAIL $*: first line: $(head -n 1 "$run/.err")"; fail=1
  fi
  if [ -n "${nofiles:-}" ] && [ -n "$(find "$run" -mindepth 1 -maxdepth 1 ! -name .err ! -name .out)" ]; then
    echo "FAIL $*: files were created: $(ls -A "$run")"; fail=1
  fi
  # A line given as "BEGINS:text" only has to begin with text (what follows
  # depends on the machine, such as the codec search path).
  for a in "${want[@]}"; do
    local found='' line
    while IFS= read -r line; do
      if [[ $a == BEGINS:* ]]; then [[ $line == "${a#BEGINS:}"* ]] && found=1; else [[ $line == "$a" ]] && found=1; fi
    done <"$run/.err"
    if [ -z "$found" ]; then echo "FAIL $*: no line: $a"; echo "--- got:"; cat "$run/.err"; fail=1; fi
  done
}

# Settings no recording can work with: refused before any window or file.
prepare='' envs='' nofiles=1
expect "Parameter /F: a frame rate of -30 per second is not above 0." -- /F:-30 /T:Target
expect "Parameter /F: a frame rate of 0.001 per second is below 0.005, the least a movie can store (in hundredths)." -- /F:0.001 /T:Target
expect "Parameter /F: a frame rate of 1e-300 per second is below 0.005, the least a movie can store (in hundredths)." -- /F:1e-300 /T:Target
expect "'1e-400' is not a valid floating point value." -- /F:1e-400 /T:Target
expect "Parameter /R: a sampling rate of -5 per second is not above 0." -- /R:-5 /T:Target
expect "Parameter /R: a sampling rate of 0 per second is not above 0." -- /R:0 /T:Target
expect "Parameter /R: a sampling rate of 400000 per second is above 384000, the most that is recorded." -- /R:400000 /T:Target
expect "Parameter /R: a sampling rate of 1 per second is below the frame rate of 30 (/F): every frame period needs at least one sample." -- /R:1 /T:Target
expect "Parameters /S and /M: 100000000 seconds at 30 frames per second are 3000000000 frame periods, outside the count a movie keeps (-2147483648 to 2147483647)." -- /S:100000000 /T:Target

# Files that cannot be made: the described message, then the file and why.
# (What each refusal leaves on disk is the output files' own table.)
nofiles=
expect "MMIO Error: 3 (00001967h) in mmioOpen movie." "nodir/x.AVI: No such file or directory" -- /S:1 /T:Target nodir/x
prepare="mkdir out.WAV"
expect "MMIO Error: 4 (00001968h) in mmioOpen audio." "out.WAV: exists and is a folder, not a file to record into" -- /S:1 /T:Target
prepare=
long=$(printf 'n%.0s' $(seq 1 252))
expect "MMIO Error: 16 (00001974h) in mmioOpen movie." "$long.AVI: File name too long" -- /S:1 /T:Target "$long"
expect "MMIO Error: 12 (00001970h) in mmioIniFileCODEC." \
  "BEGINS:no codec FOO / CodecEntry is registered; there are ULCORT / CodecEntry (Motion JPEG), ZOMPA / CodecEntry (Uncompressed); in the codec search path " \
  -- /S:1 /T:Target /D:FOO
# Hostile bytes in a title stay escaped: no line of the report is added.
expect 'No window titled "x\x0AFile: fake.cpp Line#: 1\x1B[2J" was found.' -- /S:1 $'/T:x\nFile: fake.cpp Line#: 1\e[2J'
# A sound device that cannot be opened: its name and the system's reason.
envs="AUDIODEV=vl_no_such_device"
expect "cannot open the audio device." \
  "cannot open the audio device 'vl_no_such_device': No such file or directory (Unknown PCM vl_no_such_device)" \
  -- /S:1 /T:Target
envs=

# A display whose format cannot be recorded (depth 8, colours from a palette).
cat >"$dir/depth8.sh" <<EOS
xterm -T Eight -e sleep 60 >/dev/null 2>&1 &
for _ in \$(seq 1 500); do xdotool search --onlyvisible --name '^Eight\$' >/dev/null 2>&1 && break; sleep 0.02; done
. "$dir/expect.sh"
EOS
declare -f expect >"$dir/expect.sh"
cat >>"$dir/expect.sh" <<EOS
dir="$dir" exe="$exe" fail=0 prepare= envs= nofiles=1
expect "The window to record cannot be copied (DevOpenDC): the display's format is not supported: depth 8, 8 bits per pel, colours from a palette; true-colour displays of depth 16 (5-6-5), 24 and 32 can be recorded." -- /S:1 /T:Eight
kill %1
exit \$fail
EOS
"$with_x" --depth 8 -- bash "$dir/depth8.sh" || fail=1

[ $fail -eq 0 ] && echo "all refusals passed"
exit $fail
