#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite three times: a plain build,
# one with AddressSanitizer and UndefinedBehaviorSanitizer, and one with
# ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)
configs=${VIDLOOM_TEST_CONFIGS:-"plain asan tsan"}
for cfg in $configs; do
  case $cfg in
    plain) san="" ;;
    asan) san="address,undefined" ;;
    tsan) san="thread" ;;
    *) echo "test: unknown configuration $cfg" >&2; exit 2 ;;
  esac
  dir="$here/build-test-$cfg"
  echo "== $cfg build" >&2
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDLOOM_WERROR=ON -DVIDLOOM_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Every test bounded by a timeout of its own, every documented label live.
  "$here/scripts/check-suite.sh" "$dir"
  echo "== $cfg tests" >&2
  # A test that fails fails the suite: an intermittent failure is a fault
  # to find, not something to run again.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
done
