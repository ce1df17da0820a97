#!/usr/bin/env bash
# Builds the command-line fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it: `scripts/fuzz.sh [runs]` (default 1,000,000 inputs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000000}
out=${VIDLOOM_FUZZ_DIR:-"$here/build-fuzz"}
mkdir -p "$out" "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$here/platform" -I"$here/app" \
  "$here/tests/fuzz/settings_fuzz.cpp" "$here/app/settings.cpp" \
  "$here/platform/rtl/raise.cpp" "$here/platform/rtl/report.cpp" "$here/platform/rtl/escape.cpp" "$here/platform/rtl/sysio.cpp" \
  "$here/platform/nls/nls.cpp" -o "$out/settings_fuzz"
# New inputs go to a scratch folder; the corpus under tests/ stays as committed.
set +e
"$out/settings_fuzz" -runs="$runs" -max_len=600 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" "$here/tests/fuzz/corpus" >"$out/fuzz.log" 2>&1
rc=$?
tail -n 12 "$out/fuzz.log"
exit $rc
