#!/usr/bin/env bash
# What a window that changes little costs to record: vidloom beside FFmpeg's
# x11grab and GStreamer's ximagesrc (without and with its use-damage option),
# all with the same sound, on the same xterm in one run, under a private X
# server (2560x1440, depth 24, openbox) with a private virtual line-in.
#
#   scripts/still_bench.sh [--build DIR] [--out DIR] [--seconds S] [--runs N] [--cores LIST]
#                          [--baseline VIDLOOM] [--size WxH] [--rate R]
#
#   --build DIR      build folder (default build-bench; configured with
#                    -DVIDLOOM_BENCH=ON and built when needed)
#   --seconds S      length of each recording (default 15)
#   --runs N         recordings of each tool and case, alternating (default 3)
#   --cores LIST     the CPUs every recorder is pinned to (taskset, default 2-5)
#   --baseline EXE   another vidloom to record beside this one (an older build)
#   --size, --rate   the xterm's size in pels (default 1920x1080) and the
#                    frame rate (default 30)
#   --feeder-latency MS  the test line-in's feeder latency (default 10: the
#                    line-in hands out sound every 2.5 ms or so; 60: every
#                    15 ms, as a sound server whose only client is the
#                    recorder)
#   --tools, --cases some of "vidloom baseline ffmpeg gst gst_damage" and of
#                    "tiny still typing" (default all)
#
# Cases: "tiny", a 1 x 1 window recorded uncompressed (what the sound and
# the loop alone cost the recorder); "still", an xterm (as near the size as
# its 6 x 13 cells allow: 1920 x 1079) showing a listing that does not
# change; "typing", an
# xterm whose one line is rewritten once a second. Per recording one line:
# run tool=... case=... recorder_pct (user + sys of the recorder from wait4,
# over the recording's length, in % of one core), xserver_pct (the X server's
# CPU over the same time), pictures, periods, unchanged, bytes and
# bytes_per_minute (movie and wave files). Then per tool and case the
# medians of the runs ("median ...").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/bench_common.sh
. "$here/scripts/bench_common.sh"

build=$here/build-bench out='' seconds=15 runs=3 cores=2-5 baseline='' size=1920x1080 rate=30 inner=no feeder=10
tools='' cases="tiny still typing"
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --baseline) baseline=$(realpath -m "$2"); shift 2 ;;
    --size) size=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --feeder-latency) feeder=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --inner) inner=yes; shift ;;
    *) echo "still_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ $inner = no ]; then
  [ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/vl-still.XXXXXX")
  mkdir -p "$out"
  bench_build "$build" "$(nproc)" vidloom fixture_window run_measured
  echo "machine nproc=$(nproc) cpu=\"$(bench_cpu)\"" \
       "load=\"$(cut -d' ' -f1-3 /proc/loadavg)\" ffmpeg=$(ffmpeg -version | head -1 | awk '{print $3}')" \
       "gstreamer=$(gst-launch-1.0 --version | awk 'NR==1{print $3}') feeder_latency_ms=$feeder out=$out"
  total=$(( (seconds + 8) * runs * 13 + 60 ))
  bench_under_x_and_sound 2560x1440 "$total" --feeder-latency "$feeder" -- \
    bash "$0" --inner --build "$build" --out "$out" --seconds "$seconds" --runs "$runs" --cores "$cores" \
      --size "$size" --rate "$rate" ${baseline:+--baseline "$baseline"} ${tools:+--tools "$tools"} --cases "$cases"
fi

# --- inside the private X server and line-in ---
cd "$out"
# The X server is the process listening on this display's socket.
xserver=$(ss -xlp 2>/dev/null | awk -v s="/tmp/.X11-unix/X${DISPLAY#:}" '$5 == s' | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1)
[ -n "$xserver" ] || { echo "still_bench.sh: cannot find the X server's process" >&2; exit 2; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

window_pid=
stop_window() {
  if [ -n "$window_pid" ]; then kill "$window_pid" 2>/dev/null || true; wait "$window_pid" 2>/dev/null || true; fi
  window_pid=
}
trap stop_window EXIT

# start_case NAME: the window of that case, titled "Case NAME"; sets wid, wx,
# wy, ww, wh (the client's id, absolute place and size).
start_case() {
  title="Case $1"
  # xterm's cells of the default font are 6 x 13 pels, with no inner border.
  local cols=$(( ${size%x*} / 6 )) rows=$(( ${size#*x} / 13 ))
  case $1 in
    tiny)
      "$build/tests/fixtures/fixture_window" --title "$title" --size 1x1 --pos 10,10 >window.out < <(sleep 100000) &
      window_pid=$! ;;
    still)
      xterm -T "$title" -b 0 -geometry "$cols"x"$rows"+0+0 -e sh -c 'ls -l /usr/bin | head -80; exec sleep 100000' &
      window_pid=$! ;;
    typing)
      # shellcheck disable=SC2016  # expanded by the xterm's own shell
      xterm -T "$title" -b 0 -geometry "$cols"x"$rows"+0+0 -e sh -c 'ls -l /usr/bin | head -80; while :; do printf "\r%s" "$(date +%T.%N)"; sleep 1; done' &
      window_pid=$! ;;
  esac
  wid=
  for _ in $(seq 1 200); do
    wid=$(xdotool search --name "^$title\$" 2>/dev/null | head -1 || true)
    [ -n "$wid" ] && break
    sleep 0.05
  done
  [ -n "$wid" ] || { echo "still_bench.sh: no window for $1" >&2; exit 2; }
  sleep 1.5  # placed, framed, sized and drawn
  bench_window_geometry "$wid"
}

# measure TOOL CASE RUN: records with TOOL, prints its line.
measure() {
  local tool=$1 cs=$2 n=$3 name="${1}_${2}_$3"
  rm -f "$name".* "$name"[0-9][0-9].*
  local x0 x1 pictures=0 periods=0 unchanged=0
  x0=$(ticks "$xserver")
  case $tool in
    vidloom|baseline)
      local exe="$build/vidloom" codec=; [ "$tool" = baseline ] && exe=$baseline
      # A 1 x 1 picture does not fit Motion JPEG's smallest output: raw.
      [ "$cs" = tiny ] && codec=/D:ZOMPA
      "$build/bench/run_measured" --out "$name.cost" -- \
        timeout -k 5 $((seconds + 30)) taskset -c "$cores" "$exe" "/S:$seconds" "/F:$rate" "/T:$title" $codec "$name" 2>"$name.err" ||
        { echo "still_bench.sh: $tool failed:" >&2; cat "$name.err" >&2; exit 1; }
      local s; s=$(tr '\r' '\n' <"$name.err" | grep 'recorded:' | tail -1)
      periods=$(sed -n 's/.*: \([0-9]*\) frame periods.*/\1/p' <<<"$s")
      pictures=$(sed -n 's/.* \([0-9]*\) pictures.*/\1/p' <<<"$s")
      unchanged=$(sed -n 's/.* \([0-9]*\) unchanged.*/\1/p' <<<"$s")
      unchanged=${unchanged:-0} ;;
    ffmpeg)
      "$build/bench/run_measured" --out "$name.cost" -- \
        taskset -c "$cores" ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -draw_mouse 0 -framerate "$rate" \
          -video_size "${ww}x$wh" -i "$DISPLAY+$wx,$wy" -f alsa -ar 22050 -ac 2 -i "$AUDIODEV" -t "$seconds" \
          -map 0:v -c:v mjpeg -pix_fmt yuvj420p -q:v 3 -huffman optimal "$name.avi" \
          -map 1:a -c:a pcm_s16le -t "$seconds" "$name.wav" 2>"$name.err" ||
        { echo "still_bench.sh: ffmpeg failed:" >&2; cat "$name.err" >&2; exit 1; }
      periods=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$name.avi")
      pictures=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$name.avi") ;;
    gst|gst_damage)
      local damage=false; [ "$tool" = gst_damage ] && damage=true
      # Ended with SIGINT after the recording's length (-e writes the index).
      # The sound from the same private sound server (Debian's GStreamer
      # without its ALSA plug-in reaches it directly).
      "$build/bench/run_measured" --out "$name.cost" -- \
        timeout -s INT "$seconds" taskset -c "$cores" gst-launch-1.0 -q -e \
          ximagesrc xid="$wid" use-damage=$damage show-pointer=false ! "video/x-raw,framerate=$rate/1" ! \
          videoconvert ! video/x-raw,format=I420 ! jpegenc ! avimux ! filesink location="$name.avi" \
          pulsesrc ! audio/x-raw,rate=22050,channels=2 ! queue ! wavenc ! filesink location="$name.wav" \
          >"$name.err" 2>&1 || true
      periods=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$name.avi" 2>/dev/null || echo 0)
      pictures=$periods ;;
  esac
  x1=$(ticks "$xserver")
  local user sys bytes
  user=$(sed -n 's/.*user_s=\([^ ]*\).*/\1/p' "$name.cost")
  sys=$(sed -n 's/.*sys_s=\([^ ]*\).*/\1/p' "$name.cost")
  bytes=$( (stat -c %s "$name".[aA][vV][iI] "$name".[wW][aA][vV] "$name"[0-9][0-9].* 2>/dev/null || true) | awk '{ s += $1 } END { print s + 0 }')
  awk -v tool="$tool" -v cs="$cs" -v n="$n" -v secs="$seconds" -v u="$user" -v s="$sys" -v xt=$((x1 - x0)) -v hz="$hz" \
      -v pic="$pictures" -v per="$periods" -v unch="$unchanged" -v bytes="$bytes" -v size="${ww}x$wh" 'BEGIN {
    printf "run tool=%s case=%s run=%d size=%s recorder_pct=%.2f xserver_pct=%.2f pictures=%d periods=%d unchanged=%d bytes=%d bytes_per_minute=%d\n",
      tool, cs, n, size, 100 * (u + s) / secs, 100 * xt / hz / secs, pic, per, unch, bytes, bytes * 60 / secs }' | tee -a runs.txt
  rm -f "$name".[aA][vV][iI] "$name"[0-9][0-9].[aA][vV][iI]
}

: >runs.txt
[ -n "$tools" ] || tools="vidloom ${baseline:+baseline} ffmpeg gst gst_damage"
for cs in $cases; do
  start_case "$cs"
  for n in $(seq 1 "$runs"); do
    for tool in $tools; do
      [ "$cs" = tiny ] && [ "$tool" != vidloom ] && [ "$tool" != baseline ] && continue
      measure "$tool" "$cs" "$n"
    done
  done
  stop_window
done

# Medians of the runs, per tool and case.
awk '{ for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
       k = v["tool"] " " v["case"]; n[k]++
       r[k, n[k]] = v["recorder_pct"]; x[k, n[k]] = v["xserver_pct"]; b[k, n[k]] = v["bytes_per_minute"]
       p[k, n[k]] = v["pictures"] }
     function med(a, k, m,    i, j, t, s) { for (i = 1; i <= m; ++i) s[i] = a[k, i]
       for (i = 1; i <= m; ++i) for (j = i + 1; j <= m; ++j) if (s[j] + 0 < s[i] + 0) { t = s[i]; s[i] = s[j]; s[j] = t }
       return s[int((m + 1) / 2)] }
     END { for (k in n) { split(k, kk, " ")
       printf "median tool=%s case=%s runs=%d recorder_pct=%s xserver_pct=%s pictures=%s bytes_per_minute=%s\n",
         kk[1], kk[2], n[k], med(r, k, n[k]), med(x, k, n[k]), med(p, k, n[k]), med(b, k, n[k]) } }' runs.txt | sort
