#!/usr/bin/env bash
# --help, -h, --version and --list as the one argument; beside other
# arguments the same words keep their meaning (an output name).
#   info_cli_test.sh VIDLOOM VERSION
set -u
exe=$1 version=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
fail=0
no() { echo "FAIL $*"; fail=1; }
run() {  # run ARGS...: sets rc; out.txt and err.txt hold the output
  DISPLAY=:none "$exe" "$@" >out.txt 2>err.txt </dev/null
  rc=$?
}
created() { find . -mindepth 1 -maxdepth 1 ! -name out.txt ! -name err.txt; }

for word in --help -h; do
  run "$word"
  [ $rc -eq 0 ] || no "$word: exit code $rc"
  [ -s err.txt ] && no "$word: wrote to standard error: $(cat err.txt)"
  head -n 1 out.txt | grep -q '^Usage: vidloom ' || no "$word: no usage line"
  for o in /S /M /F /T /I /W /L /D /E /Q /R /O /8 --help -h --version --list \
      ULCORT ZOMPA DISPLAY AUDIODEV VIDLOOM_CODEC_PATH ./--help; do
    grep -qF -- "$o" out.txt || no "$word: the help says nothing of $o"
  done
  [ -z "$(created)" ] || no "$word: created $(created)"
done

run --version
[ $rc -eq 0 ] || no "--version: exit code $rc"
[ "$(cat out.txt)" = "vidloom $version" ] || no "--version printed: $(cat out.txt)"
[ -s err.txt ] && no "--version: wrote to standard error"

# No display: the usual report, exit code 1, nothing on standard output.
run --list
[ $rc -eq 1 ] || no "--list without a display: exit code $rc"
head -n 1 err.txt | grep -Eq '^Exception Exception in module vidloom at [0-9A-F]{8}\.$' || no "--list: report $(cat err.txt)"
grep -qF 'X display ":none"' err.txt || no "--list: the report names no display: $(cat err.txt)"
[ -s out.txt ] && no "--list without a display wrote to standard output"

# Beside other arguments, or in another spelling, they are output names:
# the options around them act (and fail) as always, and nothing is printed.
check_not_info() {  # check_not_info LAST-LINE-GLOB ARGS...
  local want=$1
  shift
  run "$@"
  [ $rc -eq 1 ] || no "$*: exit code $rc"
  [ -s out.txt ] && no "$*: wrote to standard output: $(head -n 2 out.txt)"
  # shellcheck disable=SC2053  # want is a pattern
  [[ "$(tail -n 1 err.txt)" == $want ]] || no "$*: last line $(tail -n 1 err.txt)"
  [ -z "$(created)" ] || no "$*: created $(created)"
}
check_not_info "Unknown parameter /x." --help /x:1
check_not_info "'1x' is not a valid integer value." /S:1x --version
check_not_info "'1x' is not a valid integer value." --list /S:1x
nodisplay='cannot open the X display ":none"*'
check_not_info "$nodisplay" --help --help
check_not_info "$nodisplay" --HELP
check_not_info "$nodisplay" ./--help
check_not_info "$nodisplay" --list --list

# Output that cannot be written is an error, not a silent success.
DISPLAY=:none "$exe" --help >/dev/full 2>err.txt
rc=$?
[ $rc -eq 1 ] || no "--help into a full device: exit code $rc"
grep -q 'No space left on device' err.txt || no "--help into a full device: $(cat err.txt)"

[ $fail -eq 0 ] && echo "all information cases passed"
exit $fail
