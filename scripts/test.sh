#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite three times: a plain build,
# one with AddressSanitizer and UndefinedBehaviorSanitizer, and one with
# ThreadSanitizer. Exits non-zero on any failure. VIDLOOM_TEST_CONFIGS picks
# configurations ("plain asan tsan"), VIDLOOM_TEST_REGEX the tests by name.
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
  # Every test bounded by a timeout of its own, every documented label live
  # (the documents speak of the plain build).
  if [ "$cfg" = plain ]; then
    "$here/scripts/check-suite.sh" "$dir"
  else
    "$here/scripts/check-suite.sh" "$dir" --no-documents
  fi
  echo "== $cfg tests" >&2
  # A test that fails fails the suite: an intermittent failure is a fault
  # to find, not something to run again.
  # Most tests record in real time and leave their core idle most of it:
  # the plain build runs two a core (a test that keeps cores busy counts
  # for them, tests/CMakeLists.txt); the sanitizers, which make every test
  # keep its core busy, one. Three a core was faster still (2 cores: 273 s
  # against 359 s) but made the tests that time pictures against sound miss
  # by a period now and then.
  parallel=$jobs
  [ "$cfg" = plain ] && parallel=$((2 * jobs))
  # VIDLOOM_TEST_REGEX: only the tests whose names match (ctest -R).
  (cd "$dir" && ctest --output-on-failure -j "$parallel" --timeout 600 ${VIDLOOM_TEST_REGEX:+-R "$VIDLOOM_TEST_REGEX"})
done
