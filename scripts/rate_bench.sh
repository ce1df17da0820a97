#!/usr/bin/env bash
# High sizes and rates side by side: vidloom (default codec), FFmpeg's
# x11grab with its threaded mjpeg encoder and GStreamer's ximagesrc with
# jpegenc behind queues, all with the same sound, on the same full-motion
# window in one run, under a private X server big enough for 3840 x 2160
# (openbox) with a private virtual line-in. Every recorder is pinned to the
# same cores; the X server and the window to others.
#
#   scripts/rate_bench.sh [--build DIR] [--out DIR] [--seconds S] [--runs N]
#                         [--cases "WxH@R ..."] [--tools "..."] [--cores LIST]
#                         [--x-cores LIST] [--window-cores LIST] [--rest-cores LIST]
#                         [--screen WxH] [--one-worker VAR=VALUE] [--baseline EXE] [--keep]
#
#   --build DIR        build folder (default build-bench; configured with
#                      -DVIDLOOM_BENCH=ON and built when needed)
#   --seconds S        length of each recording (default 10)
#   --runs N           recordings of each tool and case, alternating (default 3)
#   --cases            default "3840x2160@30 3840x2160@60 1920x1080@60
#                      1920x1080@120 1920x1080@144"
#   --tools            some of "vidloom vidloom1 baseline ffmpeg gst" (default
#                      all but baseline, which --baseline adds): vidloom1 is
#                      vidloom with one compressing thread (see --one-worker),
#                      for the cost of spreading a picture
#   --cores LIST       the CPUs of every recorder (taskset; default 4-11)
#   --x-cores LIST     the X server's CPUs (default 12)
#   --window-cores     the motion window's CPUs (default 13-14; it draws with
#                      as many threads)
#   --rest-cores LIST  openbox, the sound server, this script (default 14)
#   --screen WxH       the X server's screen (default 4200x2500: room beside
#                      the window for vidloom's control window, which would
#                      else cover a part of it)
#   --one-worker V=X   an environment setting that makes vidloom compress on
#                      one thread; without it vidloom1 is vidloom pinned to
#                      the first of --cores (its pool then has no worker)
#   --baseline EXE     another vidloom (an older build) beside this one
#   --keep             keep the movies
#
# Per recording one line "run tool=... size=... fps=... run=N" with:
#   periods, pictures, pictures_pct   the recorder's own count: vidloom's
#       summary (pictures that were grabbed and compressed; unchanged and
#       repeats apart), FFmpeg's frames less its duplicates (-progress) over
#       the recording's length in periods, GStreamer's packets over the
#       window frames its recording spans;
#   unchanged, kept_pct   vidloom's periods left out because the window drew
#       nothing (a window that falls behind its rate under load), and the
#       periods that are not repeats, pictures + unchanged, over all
#       (pictures_pct for the peers, which grab every period);
#   caught, span, caught_pct   distinct window frame numbers in the movie,
#       over the frames from its first to its last (read back by
#       motion_psnr from the decoded pictures);
#   cpu_ms_per_picture   user + sys of the recorder, all its threads (wait4);
#   x_ms_per_picture     the X server's CPU over the recording, per picture;
#   xnet_ms_per_picture  the same less what the X server spends on the
#       window alone (measured per case with no recorder), the part the
#       recorder costs it; total_ms_per_picture = cpu + xnet;
#   maxrss_kb, wall_s, load1 (the load average when it ended).
# Then per tool and case the medians ("median ...") and per case
# "compare ..." lines: vidloom's total (recorder + X server) over
# GStreamer's and over FFmpeg's, and vidloom's CPU per picture over
# vidloom1's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/bench_common.sh
. "$here/scripts/bench_common.sh"

build=$here/build-bench out='' seconds=10 runs=3 cores=4-11 xcores=12 wcores=13-14 rcores=14 screen=4200x2500
cases="3840x2160@30 3840x2160@60 1920x1080@60 1920x1080@120 1920x1080@144" tools="vidloom vidloom1 ffmpeg gst"
one_worker='' baseline='' keep=no inner=no
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --x-cores) xcores=$2; shift 2 ;;
    --window-cores) wcores=$2; shift 2 ;;
    --rest-cores) rcores=$2; shift 2 ;;
    --screen) screen=$2; shift 2 ;;
    --one-worker) one_worker=$2; shift 2 ;;
    --baseline) baseline=$(realpath -m "$2"); shift 2 ;;
    --keep) keep=yes; shift ;;
    --inner) inner=yes; shift ;;
    *) echo "rate_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

# count_cores LIST: how many CPUs a taskset list names.
count_cores() {
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo $n
}

if [ $inner = no ]; then
  [ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/vl-rate.XXXXXX")
  mkdir -p "$out"
  bench_build "$build" "$(count_cores "$cores")" vidloom motion_window motion_psnr run_measured
  echo "machine cpus=$(getconf _NPROCESSORS_ONLN) allowed=$(nproc) cpu=\"$(bench_cpu)\"" \
       "load=\"$(cut -d' ' -f1-3 /proc/loadavg)\" cores=$cores x_cores=$xcores window_cores=$wcores" \
       "rest_cores=$rcores ffmpeg=$(ffmpeg -version | head -1 | awk '{print $3}')" \
       "gstreamer=$(gst-launch-1.0 --version | awk 'NR==1{print $3}') out=$out"
  [ -z "$baseline" ] || [[ " $tools " == *" baseline "* ]] || tools="$tools baseline"
  ncases=$(wc -w <<<"$cases") ntools=$(wc -w <<<"$tools")
  total=$(( (seconds + 20) * (runs * ntools + 1) * ncases + 120 ))
  keep_flag=$(if [ "$keep" = yes ]; then echo --keep; fi)
  exec taskset -c "$rcores" "$here/tests/fixtures/with-x.sh" --openbox --size "$screen" --depth 24 -- \
    "$here/tests/fixtures/virtual_line_in.sh" run --pattern tone --seconds "$total" -- \
    bash "$0" --inner --build "$build" --out "$out" --seconds "$seconds" --runs "$runs" --cases "$cases" \
      --tools "$tools" --cores "$cores" --x-cores "$xcores" --window-cores "$wcores" --rest-cores "$rcores" \
      ${one_worker:+--one-worker "$one_worker"} ${baseline:+--baseline "$baseline"} ${keep_flag:+"$keep_flag"}
fi

# --- inside the private X server and line-in ---
cd "$out"
# The X server is the process listening on this display's socket.
xserver=$(ss -xlp 2>/dev/null | awk -v s="/tmp/.X11-unix/X${DISPLAY#:}" '$5 == s' | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1)
[ -n "$xserver" ] || { echo "rate_bench.sh: cannot find the X server's process" >&2; exit 2; }
taskset -a -pc "$xcores" "$xserver" >/dev/null
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
now() { date +%s.%N; }
ncores=$(count_cores "$cores")
first_core=${cores%%[-,]*}

window_pid=
stop_window() {
  if [ -n "$window_pid" ]; then kill "$window_pid" 2>/dev/null || true; wait "$window_pid" 2>/dev/null || true; fi
  window_pid=
}
trap stop_window EXIT

# start_window WxH R: the motion window titled "Motion WxH R" at 100,100,
# a new picture every 1/R s for as long as the case lasts; sets wid, wx, wy.
start_window() {
  local size=$1 rate=$2
  title="Motion $size $rate"
  rm -f window.out
  taskset -c "$wcores" "$build/bench/motion_window" --title "$title" --size "$size" --pos 100,100 --fps "$rate" \
    --loop 16000000 --threads "$(count_cores "$wcores")" >window.out 2>window.err &
  window_pid=$!
  for _ in $(seq 1 200); do grep -q ready window.out 2>/dev/null && break; sleep 0.05; done
  grep -q ready window.out || { echo "rate_bench.sh: the motion window did not start" >&2; cat window.err >&2; exit 2; }
  sleep 1  # placed and framed
  wid=$(awk '/ready/{print $2}' window.out)
  bench_window_geometry "$wid"
}

key() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" "$2" | tail -1; }

# counters MOVIE: the window's frame numbers in the movie (key=value).
counters() {
  taskset -c "$cores" ffmpeg -nostdin -v error -i "$1" -map 0:v -vf crop=384:32:0:0 -f rawvideo -pix_fmt bgr0 - |
    "$build/bench/motion_psnr" count 384x32
}

# measure TOOL SIZE RATE RUN: records with TOOL, prints its line.
measure() {
  local tool=$1 size=$2 rate=$3 n=$4 name="${1}_${2}_${3}_$4"
  rm -f "$name".* "$name"[0-9][0-9].*
  local x0 x1 t0 t1 pictures=0 periods=0 unchanged=0 movie
  x0=$(ticks "$xserver") t0=$(now)
  case $tool in
    vidloom|vidloom1|baseline)
      local pin=$cores envs=() exe=$build/vidloom
      if [ "$tool" = vidloom1 ]; then
        if [ -n "$one_worker" ]; then envs=("$one_worker"); else pin=$first_core; fi
      fi
      [ "$tool" = baseline ] && exe=$baseline
      "$build/bench/run_measured" --out "$name.cost" -- \
        timeout -k 5 $((seconds + 30)) env "${envs[@]}" taskset -c "$pin" "$exe" "/S:$seconds" "/F:$rate" \
          "/T:$title" "$name" 2>"$name.err" ||
        { echo "rate_bench.sh: $tool failed:" >&2; cat "$name.err" >&2; exit 1; }
      local s; s=$(tr '\r' '\n' <"$name.err" | grep 'recorded:' | tail -1)
      periods=$(sed -n 's/.*: \([0-9]*\) frame periods.*/\1/p' <<<"$s")
      pictures=$(sed -n 's/.* \([0-9]*\) pictures.*/\1/p' <<<"$s")
      unchanged=$(sed -n 's/.* \([0-9]*\) unchanged.*/\1/p' <<<"$s")
      unchanged=${unchanged:-0}
      movie=$name.AVI ;;
    ffmpeg)
      "$build/bench/run_measured" --out "$name.cost" -- \
        taskset -c "$cores" ffmpeg -nostdin -hide_banner -loglevel error -progress "$name.prog" \
          -f x11grab -draw_mouse 0 -framerate "$rate" -video_size "$size" -i "$DISPLAY+$wx,$wy" \
          -f alsa -ar 22050 -ac 2 -i "$AUDIODEV" -t "$seconds" \
          -map 0:v -c:v mjpeg -pix_fmt yuvj420p -q:v 3 -huffman optimal "$name.avi" \
          -map 1:a -c:a pcm_s16le -t "$seconds" "$name.wav" 2>"$name.err" ||
        { echo "rate_bench.sh: ffmpeg failed:" >&2; cat "$name.err" >&2; exit 1; }
      # Its pictures are what was encoded; the movie stands for every period
      # of the recording's length (the writer fills gaps with empty records,
      # in a time base of its own).
      pictures=$(( $(key frame "$name.prog") - $(key dup_frames "$name.prog") ))
      movie=$name.avi ;;
    gst)
      # Ended with SIGINT after the recording's length (-e writes the index);
      # the sound straight from the private sound server.
      "$build/bench/run_measured" --out "$name.cost" -- \
        timeout -s INT "$seconds" taskset -c "$cores" gst-launch-1.0 -q -e \
          ximagesrc xid="$wid" use-damage=false show-pointer=false ! "video/x-raw,framerate=$rate/1" ! \
          queue max-size-buffers=4 ! videoconvert n-threads="$ncores" ! video/x-raw,format=I420 ! \
          queue max-size-buffers=4 ! jpegenc ! queue ! avimux ! filesink location="$name.avi" \
          pulsesrc ! audio/x-raw,rate=22050,channels=2 ! queue ! wavenc ! filesink location="$name.wav" \
          >"$name.err" 2>&1 || true
      pictures=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$name.avi" 2>/dev/null || echo 0)
      movie=$name.avi ;;
  esac
  x1=$(ticks "$xserver") t1=$(now)
  counters "$movie" >"$name.count" || true
  local caught first last
  caught=$(key distinct "$name.count") first=$(key first "$name.count") last=$(key last "$name.count")
  [ "$tool" = gst ] && periods=$((last >= first ? last - first + 1 : 0))
  [ "$tool" = ffmpeg ] && periods=$((seconds * rate))
  awk -v tool="$tool" -v size="$size" -v rate="$rate" -v n="$n" -v u="$(key user_s "$name.cost")" \
      -v s="$(key sys_s "$name.cost")" -v rss="$(key maxrss_kb "$name.cost")" -v xt=$((x1 - x0)) -v hz="$hz" \
      -v idle="$x_idle_per_s" -v wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}')" -v pic="$pictures" \
      -v per="$periods" -v unch="$unchanged" -v caught="${caught:-0}" -v first="${first:--1}" -v last="${last:--1}" \
      -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    span = last >= first && first >= 0 ? last - first + 1 : 0
    cpu = 1000 * (u + s); x = 1000 * xt / hz; xnet = x - 1000 * idle * wall; if (xnet < 0) xnet = 0
    printf "run tool=%s size=%s fps=%s run=%d periods=%d pictures=%d pictures_pct=%.2f unchanged=%d kept_pct=%.2f",
      tool, size, rate, n, per, pic, per ? 100 * pic / per : 0, unch, per ? 100 * (pic + unch) / per : 0
    printf " caught=%d span=%d caught_pct=%.2f", caught, span, span ? 100 * caught / span : 0
    printf " cpu_ms_per_picture=%.3f x_ms_per_picture=%.3f xnet_ms_per_picture=%.3f total_ms_per_picture=%.3f",
      pic ? cpu / pic : 0, pic ? x / pic : 0, pic ? xnet / pic : 0, pic ? (cpu + xnet) / pic : 0
    printf " recorder_cores=%.2f maxrss_kb=%d wall_s=%.2f load1=%s\n", cpu / 1000 / wall, rss, wall, load }' |
    tee -a runs.txt
  [ $keep = yes ] || rm -f "$name".[aA][vV][iI] "$name"[0-9][0-9].[aA][vV][iI] "$name".[wW][aA][vV] "$name"[0-9][0-9].[wW][aA][vV]
}

: >runs.txt
for cs in $cases; do
  size=${cs%@*} rate=${cs#*@}
  start_window "$size" "$rate"
  # What the X server spends on the window alone, per second.
  x0=$(ticks "$xserver") t0=$(now)
  sleep "$seconds"
  x1=$(ticks "$xserver") t1=$(now)
  x_idle_per_s=$(awk -v d=$((x1 - x0)) -v hz="$hz" -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f", d / hz / (b - a)}')
  echo "idle size=$size fps=$rate x_cores_busy=$x_idle_per_s load1=$(cut -d' ' -f1 /proc/loadavg)" | tee -a runs.txt
  for n in $(seq 1 "$runs"); do
    for tool in $tools; do measure "$tool" "$size" "$rate" "$n"; done
  done
  stop_window
  echo "window size=$size fps=$rate $(tail -1 window.err | sed 's/^motion_window: //')" | tee -a runs.txt
done

# Medians of the runs, per tool and case; then the ratios the targets name.
awk '$1 == "run" {
       for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
       k = v["tool"] " " v["size"] " " v["fps"]; m = ++n[k]
       for (f in v) val[k, f, m] = v[f] }
     function med(k, f, m,    i, j, t, s) { for (i = 1; i <= m; ++i) s[i] = val[k, f, i]
       for (i = 1; i <= m; ++i) for (j = i + 1; j <= m; ++j) if (s[j] + 0 < s[i] + 0) { t = s[i]; s[i] = s[j]; s[j] = t }
       return s[int((m + 1) / 2)] }
     END {
       split("pictures_pct kept_pct caught_pct cpu_ms_per_picture x_ms_per_picture xnet_ms_per_picture total_ms_per_picture recorder_cores maxrss_kb", fs, " ")
       for (k in n) { split(k, kk, " "); line = sprintf("median tool=%s size=%s fps=%s runs=%d", kk[1], kk[2], kk[3], n[k])
         for (i = 1; i in fs; ++i) { x = med(k, fs[i], n[k]); line = line " " fs[i] "=" x; M[k, fs[i]] = x }
         print line; cs[kk[2] " " kk[3]] = 1 }
       for (c in cs) { split(c, cc, " "); w = "vidloom " c; line = sprintf("compare size=%s fps=%s", cc[1], cc[2])
         if (("gst " c) in n && M["gst " c, "total_ms_per_picture"] > 0)
           line = line sprintf(" total_vs_gst=%.3f", M[w, "total_ms_per_picture"] / M["gst " c, "total_ms_per_picture"])
         if (("ffmpeg " c) in n && M["ffmpeg " c, "total_ms_per_picture"] > 0)
           line = line sprintf(" total_vs_ffmpeg=%.3f", M[w, "total_ms_per_picture"] / M["ffmpeg " c, "total_ms_per_picture"])
         if (("baseline " c) in n && M["baseline " c, "total_ms_per_picture"] > 0)
           line = line sprintf(" total_vs_baseline=%.3f xnet_vs_baseline=%.3f",
             M[w, "total_ms_per_picture"] / M["baseline " c, "total_ms_per_picture"],
             M["baseline " c, "xnet_ms_per_picture"] > 0 ? M[w, "xnet_ms_per_picture"] / M["baseline " c, "xnet_ms_per_picture"] : 0)
         if (("vidloom1 " c) in n && M["vidloom1 " c, "cpu_ms_per_picture"] > 0)
           line = line sprintf(" cpu_vs_one_thread=%.3f", M[w, "cpu_ms_per_picture"] / M["vidloom1 " c, "cpu_ms_per_picture"])
         print line } }' runs.txt | sort | tee medians.txt
