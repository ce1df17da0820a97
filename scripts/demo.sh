#!/usr/bin/env bash
# Sets up, builds vidloom and shows what it does so far.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j "$(nproc)"
echo "vidloom is built at $here/build/vidloom. A bad option shows the error report:" >&2
"$here/build/vidloom" /x:1 || echo "(exit code $?)" >&2
