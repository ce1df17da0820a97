#!/usr/bin/env bash
# clang-tidy's bugprone and performance checks (.clang-tidy) over every
# source file of the tree, with the compile commands of a build folder
# (default build-test-plain, the test script's plain build; configured here
# when missing). Exits non-zero on any finding.
#   scripts/tidy.sh [BUILD-DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-test-plain}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDLOOM_WERROR=ON >/dev/null
fi
# Generated sources (none today) would need the build first; headers are
# checked through the files that include them.
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
run-clang-tidy -p "$build" -j "$jobs" -quiet "$here/(app|ui|recorder|media|errors|platform|codecs|tests|bench)/" \
  >"$build/tidy.log" 2>&1 || true
if grep -E '(warning|error): .*\[[a-z]+-[a-z-]+(,-warnings-as-errors)?\]' "$build/tidy.log" | sort -u >"$build/tidy-findings.txt" &&
    [ -s "$build/tidy-findings.txt" ]; then
  sed "s|$here/||" "$build/tidy-findings.txt" >&2
  echo "tidy: $(wc -l <"$build/tidy-findings.txt") findings; the whole output is in $build/tidy.log" >&2
  exit 1
fi
if grep -qE '^(Error while processing|error:)' "$build/tidy.log"; then
  grep -E '^(Error while processing|error:)' "$build/tidy.log" | head >&2
  echo "tidy: clang-tidy could not check every file; see $build/tidy.log" >&2
  exit 1
fi
echo "tidy: clean"
