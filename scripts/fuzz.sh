#!/usr/bin/env bash
# Builds the command-line fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it: `scripts/fuzz.sh [runs]` (default 1,000,000 inputs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000000}
out=${VIDLOOM_FUZZ_DIR:-"$here/build-fuzz"}
mkdir -p "$out" "$out/corpus"
# A build of its own: the fuzz target alone, with clang (-DVIDLOOM_FUZZ=ON).
cmake -S "$here" -B "$out/build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDLOOM_FUZZ=ON -DVIDLOOM_WERROR=ON >"$out/cmake.log" 2>&1 ||
  { cat "$out/cmake.log" >&2; exit 2; }
cmake --build "$out/build" --target settings_fuzz -j "$(nproc)" >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; exit 2; }
# New inputs go to a scratch folder; the corpus under tests/ stays as committed.
set +e
"$out/build/tests/fuzz/settings_fuzz" -runs="$runs" -max_len=600 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" "$here/tests/fuzz/corpus" >"$out/fuzz.log" 2>&1
rc=$?
tail -n 12 "$out/fuzz.log"
exit $rc
