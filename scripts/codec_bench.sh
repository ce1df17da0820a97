#!/usr/bin/env bash
# The codecs side by side on the same pictures, and live on two and four
# cores, under a private X server (2560x1440, openbox) and line-in.
#
#   scripts/codec_bench.sh [--build DIR] [--out DIR] [--seconds S] [--contents "motion scroll still"]
#   (--cores: the measured cores, default 2,3,4,5; offline runs use them all,
#   live runs the first two at 30/s and the first four at 60/s)
#                          [--cores LIST] [--live-seconds S] [--skip-offline] [--skip-live]
#
# Contents: "motion", the benchmark's full-motion window, 1920 x 1080 (a new
# picture every frame); "scroll", an xterm scrolling text without pause, and
# "still", an xterm page with one line changing each second, each 320 x 83
# cells of 6 x 13 pels (1920 x 1079, cut to 1920 x 1078 offline).
#
# Offline: each content is recorded once uncompressed (/D:ZOMPA, 30/s, S
# seconds); then the same pictures go through each codec (bench/codec_offline,
# the codec alone, on --cores) and through FFmpeg's libx264 at the same preset
# (whole ffmpeg on --cores: raw decoding, its colour conversion and libx264).
# One line each: content, codec, bytes_per_minute, psnr_db (RGB, against the
# uncompressed pictures), cpu_ms_per_picture.
#
# Live: vidloom with each codec on the motion window and the scrolling xterm
# at 30/s on 2 cores and 60/s on 4 (X server and window on other cores), and
# FFmpeg x11grab + libx264 at the same preset on the same cores: pictures /
# periods, cpu_ms_per_picture.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/bench_common.sh
. "$here/scripts/bench_common.sh"
build=$here/build-bench out='' seconds=4 contents="motion scroll still" cores=2,3,4,5 live_seconds=10
offline=yes live=yes inner=no
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --contents) contents=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --live-seconds) live_seconds=$2; shift 2 ;;
    --skip-offline) offline=no; shift ;;
    --skip-live) live=no; shift ;;
    --inner) inner=yes; shift ;;
    *) echo "codec_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ $inner = no ]; then
  [ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/vl-codecs.XXXXXX")
  mkdir -p "$out"
  bench_build "$build" "$(nproc)" vidloom h264_codec motion_window codec_offline
  echo "machine nproc=$(nproc) cpu=\"$(bench_cpu)\"" \
       "ffmpeg=$(ffmpeg -version | head -1 | awk '{print $3}') x264=$(pkg-config --modversion x264) out=$out"
  skip_offline=$(if [ "$offline" = no ]; then echo --skip-offline; fi)
  skip_live=$(if [ "$live" = no ]; then echo --skip-live; fi)
  bench_under_x_and_sound 2560x1440 600 -- \
    bash "$0" --inner --build "$build" --out "$out" --seconds "$seconds" --contents "$contents" \
      --cores "$cores" --live-seconds "$live_seconds" ${skip_offline:+"$skip_offline"} \
      ${skip_live:+"$skip_live"}
fi

# --- inside the private X server and line-in ---
cd "$out"
export VIDLOOM_CODEC_PATH=$build/codecs
# The X server and the windows keep off the measured cores, on the others
# this script may use (its own affinity: run under taskset to keep it off
# cores that others use).
all=$(awk '/^Cpus_allowed_list/ { n = split($2, r, ",")
  for (i = 1; i <= n; i++) { m = split(r[i], b, "-"); if (m == 1) b[2] = b[1]
    for (j = b[1]; j <= b[2]; j++) printf "%s%d", (k++ ? "," : ""), j } }' /proc/self/status)
others=$(echo "$all" | tr , '\n' | grep -vxF -f <(echo "$cores" | tr , '\n') | paste -sd, -)
# Our own X server: the child of the with-x.sh that we run under.
p=$$
while [ "$p" -gt 1 ] && ! tr '\0' ' ' <"/proc/$p/cmdline" | grep -q 'with-x.sh'; do
  p=$(awk '{print $4}' "/proc/$p/stat")
done
xvfb=$(pgrep -P "$p" -x Xvfb || true)
if [ -n "$others" ] && [ -n "$xvfb" ]; then taskset -apc "$others" "$xvfb" >/dev/null 2>&1 || true; fi
window_pid=
stop_window() {
  if [ -n "$window_pid" ]; then kill "$window_pid" 2>/dev/null || true; wait "$window_pid" 2>/dev/null || true; fi
  window_pid=
}
trap stop_window EXIT

# start_content NAME: the window of that content, titled NAME, on the other cores.
start_content() {
  stop_window
  case $1 in
    motion)
      taskset -c "$others" "$build/bench/motion_window" --title motion --size 1920x1080 --pos 0,0 --fps 60 \
        --loop 100000 >window.out 2>window.err &
      window_pid=$! ;;
    scroll)
      # 320 x 83 cells of 6 x 13 pels: 1920 x 1079 without border (the
      # pictures are cut to 1920 x 1078 for the encoders that need even sizes).
      # shellcheck disable=SC2016  # expanded by the xterm's own shell
      taskset -c "$others" xterm -T scroll -geometry 320x83+0+0 -fn fixed -b 0 -bw 0 -e bash -c \
        'while :; do find /usr/share/doc /usr/include -type f 2>/dev/null | while read -r l; do echo "$l"; sleep 0.003; done; done' &
      window_pid=$! ;;
    still)
      # shellcheck disable=SC2016  # expanded by the xterm's own shell
      taskset -c "$others" xterm -T still -geometry 320x83+0+0 -fn fixed -b 0 -bw 0 -e bash -c \
        'ls -l /usr/include | head -80; while :; do printf "\r%s" "$(date)"; sleep 1; done' &
      window_pid=$! ;;
  esac
  sleep 3
}

key() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" "$2"; }

# psnr MOVIE: the average PSNR over R, G, B against the raw pictures, picture
# for picture (the n-th decoded against the n-th raw, whatever the times).
psnr() {
  ffmpeg -nostdin -v info -i "$1" "${rawin[@]}" \
    -lavfi "[0:v]setpts=N,format=gbrp[a];[1:v]setpts=N,format=gbrp[b];[a][b]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR .* average:\([0-9.inf]*\).*/\1/p' | tail -n 1
}

# CPU seconds (user + sys) of a command, from GNU time's format.
cpu_of() { awk '{print $1 + $2}' "$1"; }

# The module's x264 settings beyond its preset (codecs/h264/h264_module.cpp).
module_x264=me=umh:merange=48

if [ $offline = yes ]; then
  for c in $contents; do
    start_content "$c"
    raw=raw-$c
    taskset -c "$cores" "$build/vidloom" /S:"$seconds" /D:ZOMPA /T:"$c" "$raw" 2>"$raw.err" || { cat "$raw.err" >&2; exit 1; }
    stop_window
    size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$raw.AVI")
    w=${size%x*} h=${size#*x}
    w=$(( w / 2 * 2 )) h=$(( h / 2 * 2 )) size=${w}x${h}
    # The pictures themselves, one after the other (a picture that stood for
    # several periods once), cut to even sizes: every encoder gets exactly
    # these at 30/s.
    ffmpeg -nostdin -v error -i "$raw.AVI" -fps_mode passthrough -vf "crop=$w:$h:0:0" -f rawvideo -pix_fmt bgr0 "$raw.bgr0"
    rm -f "$raw.AVI" "$raw.WAV"
    n=$(( $(stat -c %s "$raw.bgr0") / (w * h * 4) ))
    rawin=(-f rawvideo -pix_fmt bgr0 -video_size "$size" -framerate 30 -i "$raw.bgr0")
    run_ours() {  # label module entry quality
      taskset -c "$cores" "$build/bench/codec_offline" "$w" "$h" 30 "$2" "$3" "$4" "$c-$1.AVI" <"$raw.bgr0" >"$c-$1.kv"
      local bytes; bytes=$(key bytes "$c-$1.kv")
      echo "offline content=$c codec=$1 pictures=$(key pictures "$c-$1.kv")" \
           "bytes_per_minute=$(awk -v b="$bytes" -v n="$n" 'BEGIN{printf "%.0f", b / n * 30 * 60}')" \
           "psnr_db=$(psnr "$c-$1.AVI") cpu_ms_per_picture=$(key cpu_ms_per_picture "$c-$1.kv")"
    }
    run_ffmpeg() {  # label ffmpeg-codec-options...
      local label=$1; shift
      /usr/bin/time -f "%U %S" -o "$c-$label.time" taskset -c "$cores" \
        ffmpeg -nostdin -v error -y "${rawin[@]}" "$@" "$c-$label.avi"
      local bytes; bytes=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$c-$label.avi" | awk '{s += $1} END {print s}')
      echo "offline content=$c codec=$label pictures=$n" \
           "bytes_per_minute=$(awk -v b="$bytes" -v n="$n" 'BEGIN{printf "%.0f", b / n * 30 * 60}')" \
           "psnr_db=$(psnr "$c-$label.avi")" \
           "cpu_ms_per_picture=$(awk -v s="$(cpu_of "$c-$label.time")" -v n="$n" 'BEGIN{printf "%.3f", s * 1000 / n}')"
    }
    run_ours mjpeg ULCORT CodecEntry -1
    run_ours h264 H264 CodecEntry -1
    run_ours h264-lossless H264 Lossless -1
    # The module's conversion (libyuv: chroma the mean of each 2 x 2 block)
    # is a little softer in colour than FFmpeg's swscale, so at the same
    # factor its full-motion pictures stay about 0.06 dB under FFmpeg's. At
    # /Q:60 (factor 20.6 against 23) they are as close as FFmpeg's or closer:
    # the CPU beside FFmpeg at equal closeness.
    run_ours h264-q60 H264 CodecEntry 60
    run_ffmpeg ffmpeg-x264-ultrafast -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p
    run_ffmpeg ffmpeg-x264-veryfast -c:v libx264 -preset veryfast -pix_fmt yuv420p
    # FFmpeg's libx264 with the module's own settings (its preset, motion
    # search and factor): the same encoder work, so the CPU beside it is
    # that of the conversion and the rest.
    run_ffmpeg ffmpeg-x264-as-module -c:v libx264 -preset ultrafast -tune zerolatency \
      -x264-params "$module_x264" -pix_fmt yuv420p
    run_ffmpeg ffmpeg-utvideo -c:v utvideo -pix_fmt gbrp
    run_ffmpeg ffmpeg-ffv1 -c:v ffv1 -level 3 -slices 4 -threads 2 -pix_fmt bgr0
    run_ffmpeg ffmpeg-x264rgb-lossless -c:v libx264rgb -preset ultrafast -qp 0 -tune zerolatency
    run_ffmpeg ffmpeg-x264rgb-lossless-as-module -c:v libx264rgb -preset ultrafast -qp 0 -tune zerolatency \
      -x264-params "$module_x264"
    rm -f "$raw.bgr0" "$c"-*.AVI "$c"-*.avi "$c"-*.WAV
  done
fi

if [ $live = yes ]; then
  for c in motion scroll; do
    start_content "$c"
    id=$(xdotool search --name "^$c\$" | head -n 1)
    bench_window_geometry "$id"
    size=${ww}x$wh
    for setting in "30 2" "60 4"; do
      read -r rate ncores <<<"$setting"
      use=$(echo "$cores" | tr , "\n" | head -n "$ncores" | paste -sd, -)
      for codec in "h264 /D:H264" "h264-q60 /D:H264 /Q:60" "h264-lossless /D:H264 /E:Lossless" "mjpeg /D:ULCORT"; do
        label=${codec%% *}
        read -ra args <<<"${codec#* }"
        /usr/bin/time -f "%U %S" -o live.time taskset -c "$use" "$build/vidloom" /S:"$live_seconds" /F:"$rate" /T:"$c" \
          "${args[@]}" "live-$c-$label-$rate" 2>live.err || { cat live.err >&2; continue; }
        sum=$(tail -n 1 live.err)
        periods=$(echo "$sum" | sed -n 's/.* \([0-9]*\) frame periods.*/\1/p')
        pictures=$(echo "$sum" | sed -n 's/.* \([0-9]*\) pictures.*/\1/p')
        repeated=$(echo "$sum" | sed -n 's/.* \([0-9]*\) repeated.*/\1/p')
        echo "live content=$c codec=$label rate=$rate cores=$use periods=$periods pictures=$pictures repeated=$repeated" \
             "pct_not_repeated=$(awk -v r="$repeated" -v p="$periods" 'BEGIN{printf "%.2f", 100 * (p - r) / p}')" \
             "cpu_ms_per_picture=$(awk -v s="$(cpu_of live.time)" -v n="$pictures" 'BEGIN{printf "%.3f", s * 1000 / n}')" \
             "bytes_per_minute=$(awk -v b="$(stat -c %s "live-$c-$label-$rate.AVI")" -v p="$periods" -v r="$rate" 'BEGIN{printf "%.0f", b / p * r * 60}')"
        rm -f "live-$c-$label-$rate.AVI" "live-$c-$label-$rate.WAV"
      done
      for preset in ultrafast veryfast as-module; do
        opts=(-preset "$preset")
        [ $preset = ultrafast ] && opts+=(-tune zerolatency)
        [ $preset = as-module ] && opts=(-preset ultrafast -tune zerolatency -x264-params "$module_x264")
        /usr/bin/time -f "%U %S" -o live.time taskset -c "$use" ffmpeg -nostdin -v error -y -f x11grab -draw_mouse 0 \
          -framerate "$rate" -video_size "$size" -i "$DISPLAY+$wx,$wy" -t "$live_seconds" \
          -vf "crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0" -c:v libx264 "${opts[@]}" -pix_fmt yuv420p live-ff.avi 2>live.err || { cat live.err >&2; continue; }
        n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 live-ff.avi)
        echo "live content=$c codec=ffmpeg-x264-$preset rate=$rate cores=$use pictures=$n" \
             "cpu_ms_per_picture=$(awk -v s="$(cpu_of live.time)" -v n="$n" 'BEGIN{printf "%.3f", s * 1000 / n}')" \
             "bytes_per_minute=$(awk -v b="$(stat -c %s live-ff.avi)" -v t="$live_seconds" 'BEGIN{printf "%.0f", b / t * 60}')"
        rm -f live-ff.avi
      done
    done
  done
fi
