#!/usr/bin/env bash
# shellcheck disable=SC2317  # the functions the traps call
# A long recording, by hand (not in CI): `scripts/soak.sh [minutes] [build]`
# (default 30 minutes, build folder build-soak, configured and built when
# missing). Under a private X server and line-in it records the fixture
# window, samples the program's resident memory every 10 s, and checks that
#   - both files decode with `ffmpeg -v error` printing nothing,
#   - the movie and the sound lengths differ by at most one frame period,
#   - resident memory after the first minute grows by less than 1 MB (1024 kB).
# Prints the figures; exits non-zero when a check fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
build=${2:-"$here/build-soak"}
if [ "${VL_SOAK_INNER:-}" != 1 ]; then
  if [ ! -x "$build/vidloom" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDLOOM_SANITIZE= >/dev/null
    cmake --build "$build" -j "$(nproc)" --target vidloom fixture_window
  fi
  export VL_SOAK_INNER=1
  # The verdict comes back in a file: the wrappers' own exit status also
  # tells how their servers were taken down.
  VL_SOAK_STATUS=$(mktemp "${TMPDIR:-/tmp}/vl-soak-status.XXXXXX")
  export VL_SOAK_STATUS
  echo 2 >"$VL_SOAK_STATUS"
  "$here/tests/fixtures/virtual_line_in.sh" run --pattern count --seconds $((minutes * 60 + 120)) -- \
    "$here/tests/fixtures/with-x.sh" --openbox --size 1280x1024 -- bash "$0" "$minutes" "$build" || true
  verdict=$(cat "$VL_SOAK_STATUS")
  rm -f "$VL_SOAK_STATUS"
  exit "$verdict"
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/vl-soak.XXXXXX")
fixture=
cleanup() {
  exec 4>&- 2>/dev/null || true
  if [ -n "$fixture" ]; then kill "$fixture" 2>/dev/null; wait "$fixture" 2>/dev/null; fi
  if [ "${VL_SOAK_KEEP:-}" = 1 ]; then echo "soak: files kept in $out"; else rm -rf "$out"; fi
}
on_exit() {
  local rc=$?
  cleanup
  exit "$rc"
}
trap on_exit EXIT
mkfifo "$out/fixture.in"
"$build/tests/fixtures/fixture_window" --title SOAK --size 320x240 --animate 20 --counter \
  <"$out/fixture.in" >"$out/fixture.log" &
fixture=$!
exec 4>"$out/fixture.in"
for _ in $(seq 1 200); do grep -q ready "$out/fixture.log" && break; sleep 0.05; done

cd "$out"
start=$(date +%s)
"$build/vidloom" /M:"$minutes" /T:SOAK soak 2>"$out/vidloom.err" &
rec=$!
: >"$out/rss"
while kill -0 "$rec" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$rec/status" 2>/dev/null || true)
  [ -n "$rss" ] && echo "$(( $(date +%s) - start )) $rss" >>"$out/rss"
  sleep 10
done
set +e
wait "$rec"
code=$?
set -e
cat "$out/vidloom.err"
fail=0
[ "$code" -eq 0 ] || { echo "soak: exit code $code"; fail=1; }

for f in soak.AVI soak.WAV; do
  errs=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1 | head -c 2000)
  [ -z "$errs" ] || { echo "soak: $f decodes with errors: $errs"; fail=1; }
done
movie=$(ffprobe -v error -select_streams v -show_entries stream=nb_frames,r_frame_rate -of csv=p=0 soak.AVI)
frames=${movie##*,} rate=${movie%%,*}
sound=$(ffprobe -v error -show_entries stream=duration -of csv=p=0 soak.WAV)
read -r movie_s diff_s period_s < <(awk -v f="$frames" -v r="$rate" -v s="$sound" 'BEGIN {
  split(r, q, "/"); fps = q[1] / q[2]; m = f / fps; d = m - s; if (d < 0) d = -d
  printf "%.4f %.4f %.4f\n", m, d, 1 / fps }')
echo "soak: movie ${movie_s} s (${frames} frames), sound ${sound} s, difference ${diff_s} s (one period ${period_s} s)"
awk -v d="$diff_s" -v p="$period_s" 'BEGIN { exit !(d <= p + 1e-6) }' || { echo "soak: lengths differ by more than a period"; fail=1; }

# Resident memory: the first sample at or after 60 s against the largest later.
read -r base peak < <(awk '$1 >= 60 { if (b == "") b = $2; if ($2 > p) p = $2 } END { print b, p }' "$out/rss")
if [ -n "$base" ]; then
  echo "soak: resident memory at 1 min ${base} kB, largest after ${peak} kB, growth $((peak - base)) kB"
  [ $((peak - base)) -lt 1024 ] || { echo "soak: memory grew by 1 MB or more"; fail=1; }
else
  echo "soak: recording shorter than a minute, no memory figure"
fi
echo "$fail" >"$VL_SOAK_STATUS"
exit $fail
