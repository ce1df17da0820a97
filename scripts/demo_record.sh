#!/usr/bin/env bash
# The demo's recording, run under the private X server and line-in that
# scripts/demo.sh starts: the fixture window "QIVU", then vidloom /S:5.
set -euo pipefail
cd "$VL_DEMO_OUT"
fifo=$(mktemp -u "${TMPDIR:-/tmp}/vl-demo.XXXXXX")
mkfifo "$fifo"
"$VL_DEMO_BUILD/tests/fixtures/fixture_window" --title QIVU --size 480x360 --animate 33 --counter \
  <"$fifo" >fixture.log &
fixture=$!
exec 4>"$fifo"
trap 'exec 4>&-; kill $fixture 2>/dev/null || true; wait $fixture 2>/dev/null || true; rm -f "$fifo" fixture.log' EXIT
for _ in $(seq 1 100); do grep -q ready fixture.log && break; sleep 0.05; done
echo "== vidloom /S:5 (recording the window \"QIVU\" for five seconds)"
"$VL_DEMO_BUILD/vidloom" /S:5
