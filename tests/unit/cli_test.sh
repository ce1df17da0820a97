#!/usr/bin/env bash
# Bad options end vidloom with exit code 1 and the report on standard error,
# before any window or file exists.
set -u
exe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
fail=0
check() {  # check CLASS MESSAGE ARGS...
  local class=$1 message=$2
  shift 2
  DISPLAY=:none "$exe" "$@" 2>err.txt >out.txt </dev/null
  local rc=$?
  local first last
  first=$(head -n 1 err.txt)
  last=$(tail -n 1 err.txt)
  if [ $rc -ne 1 ]; then echo "FAIL $*: exit code $rc, not 1"; fail=1; fi
  if ! [[ $first =~ ^Exception\ $class\ in\ module\ vidloom\ at\ [0-9A-F]{8}\.$ ]]; then
    echo "FAIL $*: first line: $first"; fail=1
  fi
  if [ "$last" != "$message" ]; then echo "FAIL $*: last line: $last"; fail=1; fi
  if [ -s out.txt ]; then echo "FAIL $*: wrote to standard output"; fail=1; fi
  if [ -n "$(find . -mindepth 1 -maxdepth 1 ! -name err.txt ! -name out.txt)" ]; then echo "FAIL $*: created files: $(ls)"; fail=1; fi
}
check Exception "Unknown parameter /x." /x:1
check EConvertError "'1x' is not a valid integer value." /S:1x
check EZeroDivide "Floating point division by zero." /F:0
check EConvertError "'29.97x' is not a valid floating point value." out /F:29.97x
check EConvertError "'\\x1B[2J' is not a valid integer value." $'/S:\e[2J'
# An argument that could be an option or a path into a missing folder, and
# /I with nothing after it, refused before anything exists.
check Exception 'The argument /tmpx/clip is either the output name in the folder /tmpx, which does not exist, or the option /t with the value "px/clip" (written /t:px/clip).' /S:1 /tmpx/clip
check Exception "Parameter /I has no window id; give one as vidloom --list shows it (/I:0x00600003), or /I alone to click the window to record." /I:
if grep -q $'\e' err.txt; then echo "FAIL: an escape character reached standard error"; fail=1; fi
[ $fail -eq 0 ] && echo "all bad-option cases passed"
exit $fail
