#!/usr/bin/env bash
# vidloom and FFmpeg's x11grab side by side, on the same full-motion window in
# the same run, under a private X server (2560x1440, depth 24, openbox) with
# a private virtual line-in. Prints one key=value line per recording and one
# "compare" line per size and rate; keeps the files under --out.
#
#   scripts/bench.sh [--build DIR] [--out DIR] [--seconds S] [--sizes "WxH ..."]
#                    [--rates "R ..."] [--core N] [--raw-seconds S] [--raw-dir DIR] [--memory-minutes M]
#
#   --build DIR        build folder (default build-bench; configured with
#                      -DVIDLOOM_BENCH=ON and built when needed)
#   --seconds S        length of each recording (default 20)
#   --sizes, --rates   default "640x480 1920x1080" and "30 60"
#   --core N           the CPU that vidloom is pinned to (default 1): the
#                      whole recorder runs on one core; FFmpeg is not pinned
#   --raw-seconds S    also record 1920x1080 at 60/s with /D:ZOMPA (0: skip;
#                      default 10; about 370 MB of disk a second)
#   --raw-dir DIR      where that uncompressed movie goes (default --out); a
#                      tmpfs such as /dev/shm shows whether the recorder keeps
#                      up where the disk does (about 4 GB of memory for 10 s)
#   --keep             keep the movies (else only the logs and lists stay)
#   --memory-minutes M also record 1920x1080 at 60/s for M minutes, sampling
#                      the resident set each second (default 0: skip)
#
# Per recording: cpu_s (user + sys of the recorder from wait4), pictures,
# periods and unchanged (periods - pictures - unchanged = repeats), bytes_per_picture (the movie file
# over the pictures), psnr_db (against the window's own pictures, over the
# frame numbers that both recordings hold), maxrss_kb, core_pct (cpu_s over
# the recording's length). FFmpeg's -q:v is the largest of 1..31 whose
# pictures are at least as close to the source as vidloom's (picked by
# bisection on 4 s trial recordings, then recorded in full).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/bench_common.sh
. "$here/scripts/bench_common.sh"

build=$here/build-bench out='' seconds=20 sizes="640x480 1920x1080" rates="30 60" core=1 raw_seconds=10 raw_dir=''
memory_minutes=0 inner=no keep=no
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --raw-seconds) raw_seconds=$2; shift 2 ;;
    --raw-dir) raw_dir=$(realpath -m "$2"); shift 2 ;;
    --memory-minutes) memory_minutes=$2; shift 2 ;;
    --keep) keep=yes; shift ;;
    --inner) inner=yes; shift ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ $inner = no ]; then
  [ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/vl-bench.XXXXXX")
  mkdir -p "$out"
  bench_build "$build" "$(nproc)" vidloom motion_window motion_psnr run_measured
  echo "machine nproc=$(nproc) cpu=\"$(bench_cpu)\"" \
       "kernel=$(uname -r) ffmpeg=$(ffmpeg -version | head -1 | awk '{print $3}') out=$out"
  longest=$(( seconds > raw_seconds ? seconds : raw_seconds ))
  longest=$(( longest > memory_minutes * 60 ? longest : memory_minutes * 60 ))
  keep_flag=$(if [ "$keep" = yes ]; then echo --keep; fi)
  bench_under_x_and_sound 2560x1440 $(( longest + 60 )) -- \
    bash "$0" --inner --build "$build" --out "$out" --seconds "$seconds" --sizes "$sizes" --rates "$rates" \
      --core "$core" --raw-seconds "$raw_seconds" ${raw_dir:+--raw-dir "$raw_dir"} --memory-minutes "$memory_minutes" ${keep_flag:+"$keep_flag"}
fi

# --- inside the private X server and line-in ---
cd "$out"
window_pid=
stop_window() {
  if [ -n "$window_pid" ]; then kill "$window_pid" 2>/dev/null || true; wait "$window_pid" 2>/dev/null || true; fi
  window_pid=
}
trap stop_window EXIT

# start_window WxH R: the motion window titled "Motion WxH" at 100,100,
# drawing R pictures a second, the recording's own rate, in a loop as long as
# one recording, so that every recording of that size and rate has the same
# source pictures.
start_window() {
  local size=$1 rate=$2
  title="Motion $size"
  rm -f window.out
  "$build/bench/motion_window" --title "$title" --size "$size" --pos 100,100 --fps "$rate" --loop $((seconds * rate)) >window.out 2>window.err &
  window_pid=$!
  for _ in $(seq 1 200); do grep -q ready window.out 2>/dev/null && break; sleep 0.05; done
  grep -q ready window.out || { echo "bench.sh: the motion window did not start" >&2; cat window.err >&2; exit 2; }
  sleep 1  # let openbox place and frame it
  local id; id=$(awk '/ready/{print $2}' window.out)
  bench_window_geometry "$id"
}

key() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" "$2"; }

# decoded_list MOVIE WxH LIST: the frame numbers and errors of every frame.
decoded_list() {
  ffmpeg -v error -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt bgr0 - | "$build/bench/motion_psnr" list "$2" >"$3"
}

# vidloom_run NAME WxH R S [options]: records, leaves key=value in NAME.kv.
vidloom_run() {
  local name=$1 size=$2 rate=$3 secs=$4; shift 4
  rm -f "$name".AVI "$name".WAV "$name"[0-9][0-9].AVI "$name"[0-9][0-9].WAV
  # The recorder is run_measured's own child, so that the resident set it
  # samples is the recorder's; a recorder that hangs is ended.
  timeout -k 5 $((secs + 60)) "$build/bench/run_measured" --out "$name.cost" ${RSS_LOG:+--rss-log "$RSS_LOG"} -- \
    taskset -c "$core" "$build/vidloom" "/S:$secs" "/F:$rate" "/T:$title" "$@" "$name" 2>"$name.err" ||
    { echo "bench.sh: vidloom failed:" >&2; cat "$name.err" >&2; exit 1; }
  local summary; summary=$(tr '\r' '\n' <"$name.err" | grep 'recorded:' | tail -1)
  periods=$(sed -n 's/.*: \([0-9]*\) frame periods.*/\1/p' <<<"$summary")
  pictures=$(sed -n 's/.* \([0-9]*\) pictures.*/\1/p' <<<"$summary")
  unchanged=$(sed -n 's/.* \([0-9]*\) unchanged.*/\1/p' <<<"$summary")
  unchanged=${unchanged:-0}
  bytes=$( (stat -c %s "$name".AVI "$name"[0-9][0-9].AVI 2>/dev/null || true) | awk "{ s += \$1 } END { print s }")  # every movie
}

# ffmpeg_run NAME WxH R S Q
ffmpeg_run() {
  local name=$1 size=$2 rate=$3 secs=$4 q=$5
  rm -f "$name.avi"
  "$build/bench/run_measured" --out "$name.cost" -- \
    ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -draw_mouse 0 -framerate "$rate" -video_size "$size" \
      -i "$DISPLAY+$wx,$wy" -t "$secs" -c:v mjpeg -q:v "$q" -y "$name.avi" 2>"$name.err" ||
    { echo "bench.sh: ffmpeg failed:" >&2; cat "$name.err" >&2; exit 1; }
  periods=$(awk -v s="$secs" -v r="$rate" 'BEGIN{printf "%d", s * r + 0.5}')
  unchanged=0
  pictures=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$name.avi")
  bytes=$(stat -c %s "$name.avi")
}

# line TOOL NAME SIZE RATE SECS Q PSNR: the key=value line of one recording.
line() {
  local tool=$1 name=$2 size=$3 rate=$4 secs=$5 q=$6 psnr=$7
  local user sys rss
  user=$(key user_s "$name.cost") sys=$(key sys_s "$name.cost") rss=$(key maxrss_kb "$name.cost")
  awk -v tool="$tool" -v size="$size" -v rate="$rate" -v secs="$secs" -v q="$q" -v u="$user" -v s="$sys" \
      -v pic="$pictures" -v per="$periods" -v unch="${unchanged:-0}" -v bytes="$bytes" -v psnr="$psnr" -v rss="$rss" 'BEGIN {
    cpu = u + s; rep = per - pic - unch; if (rep < 0) rep = 0
    printf "run tool=%s size=%s fps=%s seconds=%s q=%s cpu_s=%.3f cpu_ms_per_picture=%.3f pictures=%d periods=%d unchanged=%d repeats=%d repeat_pct=%.2f bytes_per_picture=%d psnr_db=%s maxrss_kb=%d core_pct=%.2f\n",
      tool, size, rate, secs, q, cpu, pic ? 1000 * cpu / pic : 0, pic, per, unch, rep, per ? 100 * rep / per : 0,
      pic ? bytes / pic : 0, psnr, rss, 100 * cpu / secs }'
}

for size in $sizes; do
  for rate in $rates; do
    start_window "$size" "$rate"
    tag=${size}_$rate
    vidloom_run "vl_$tag" "$size" "$rate" "$seconds"
    decoded_list "vl_$tag.AVI" "$size" "vl_$tag.list"
    vl_pictures=$pictures vl_periods=$periods vl_bytes=$bytes vl_unchanged=$unchanged
    # FFmpeg's quality: the largest -q:v (1 best .. 31) whose pictures are
    # at least as close to the source as ours, by bisection on 4 s trials
    # (closeness falls as -q:v rises); 1 when none is.
    trial() {
      ffmpeg_run "ff_try" "$size" "$rate" 4 "$1"
      decoded_list ff_try.avi "$size" ff_try.list
      "$build/bench/motion_psnr" join "vl_$tag.list" ff_try.list >ff_try.join || return 1
      awk '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] } exit !(v["psnr_b"] >= v["psnr_a"]) }' ff_try.join
    }
    if trial 31; then
      best=31
    else
      lo=1 hi=31  # hi fails; lo is taken to pass
      while [ $((hi - lo)) -gt 1 ]; do
        mid=$(( (lo + hi) / 2 ))
        if trial $mid; then lo=$mid; else hi=$mid; fi
      done
      best=$lo
    fi
    ffmpeg_run "ff_$tag" "$size" "$rate" "$seconds" "$best"
    decoded_list "ff_$tag.avi" "$size" "ff_$tag.list"
    ff_pictures=$pictures ff_periods=$periods ff_bytes=$bytes
    "$build/bench/motion_psnr" join "vl_$tag.list" "ff_$tag.list" >"cmp_$tag.join" || true
    vl_psnr=$(key psnr_a "cmp_$tag.join") ff_psnr=$(key psnr_b "cmp_$tag.join")
    pictures=$vl_pictures periods=$vl_periods bytes=$vl_bytes unchanged=$vl_unchanged
    line vidloom "vl_$tag" "$size" "$rate" "$seconds" default "$vl_psnr" | tee "vl_$tag.kv"
    pictures=$ff_pictures periods=$ff_periods bytes=$ff_bytes unchanged=0
    line ffmpeg "ff_$tag" "$size" "$rate" "$seconds" "$best" "$ff_psnr" | tee "ff_$tag.kv"
    awk -v a="$(key cpu_ms_per_picture "vl_$tag.kv")" -v b="$(key cpu_ms_per_picture "ff_$tag.kv")" \
        -v size="$size" -v rate="$rate" -v common="$(key common "cmp_$tag.join")" \
        'BEGIN { printf "compare size=%s fps=%s cpu_per_picture_ratio=%.3f psnr_frames=%s\n", size, rate, b ? a / b : 0, common }'
    [ $keep = yes ] || rm -f "ff_$tag.avi" ff_try.* "vl_$tag.AVI" "vl_$tag.WAV"
    stop_window
  done
  if [ "$size" = 1920x1080 ] && [ "$raw_seconds" -gt 0 ]; then
    start_window "$size" 60
    mkdir -p "${raw_dir:-$out}"
    # relative: a name starting with / would be taken for an option
    raw=$(realpath --relative-to=. "${raw_dir:-$out}")/vl_raw
    vidloom_run "$raw" "$size" 60 "$raw_seconds" /D:ZOMPA
    line vidloom-raw "$raw" "$size" 60 "$raw_seconds" raw NA |  sed "s|\$| dir=${raw_dir:-$out}|" | tee vl_raw.kv
    rm -f "$raw"*.AVI "$raw"*.WAV
    [ "${raw_dir:-$out}" = "$out" ] || mv -f "$raw.cost" "$raw.err" "$out/"
  fi
  stop_window
  if [ "$size" = 1920x1080 ] && [ "$memory_minutes" -gt 0 ]; then
    start_window "$size" 60
    RSS_LOG=$out/memory.rss vidloom_run vl_mem "$size" 60 $((memory_minutes * 60))
    line vidloom-memory vl_mem "$size" 60 $((memory_minutes * 60)) default NA
    awk -v frame=$((${size%x*} * ${size#*x} * 4)) '
      $1 <= 60 { first = $2 } { last = $2; if ($2 > peak) peak = $2 }
      END { printf "memory rss_at_60s_kb=%d rss_end_kb=%d rss_peak_kb=%d growth_after_60s_kb=%d limit_kb=%d\n",
            first, last, peak, last - first, (32 * 1048576 + 4 * frame) / 1024 }' memory.rss
    rm -f vl_mem.AVI vl_mem.WAV
  fi
  stop_window
done
