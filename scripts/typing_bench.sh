#!/usr/bin/env bash
# The H.264 module beside FFmpeg's libx264 on a typing terminal, on the same
# pictures, under a private X server (2560x1440, depth 24, openbox) and
# line-in.
#
#   scripts/typing_bench.sh [--build DIR] [--out DIR] [--seconds S] [--cores LIST]
#                           [--size WxH] [--crf F] [--key-seconds K] [--chars-per-second C]
#
#   --build DIR      build folder (default build-bench; configured with
#                    -DVIDLOOM_BENCH=ON and built when needed)
#   --seconds S      length of the recording (default 60)
#   --cores LIST     the CPUs the recorder and every encoder are pinned to
#                    (taskset, default 4-7); both encoders slice each picture
#                    into as many parts as there are cores here
#   --size WxH       the xterm, as near as its 6 x 13 cells allow (default
#                    1920x1080: 320 x 83 cells, 1920 x 1079, cut to 1920 x 1078)
#   --crf F          FFmpeg's constant-quality factor, the module's at /Q:-1
#                    (default 23)
#   --key-seconds K  FFmpeg's key interval in seconds (-g K x 30), the
#                    module's own (default 10)
#   --chars-per-second C  how fast the text is typed (default 8)
#
# The xterm shows a page of text into which a shell loop types a text one
# character at a time (what the terminal draws when its user types). It is
# recorded once uncompressed (/D:ZOMPA, 30/s, S seconds); the movie's
# pictures at a constant 30/s (FFmpeg's fps filter repeating each picture
# over the periods it stands for), cut to even sizes, then go through
#   h264               the module (bench/codec_offline, /D:H264 at /Q:-1),
#   mjpeg              the built-in Motion JPEG (/D:ULCORT at /Q:-1), beside it,
#   ffmpeg-x264        FFmpeg's libx264: -preset ultrafast -tune zerolatency
#                      -crf F -g K*30 -pix_fmt yuv420p,
#   ffmpeg-x264-as-module  the same with the module's wider motion search
#                      (-x264-params me=umh:merange=48).
# One line each: codec, pictures, keys (key pictures), bytes, bytes_per_minute,
# psnr_db (FFmpeg's psnr filter over R, G, B against the uncompressed
# pictures, picture n against picture n), cpu_ms_per_picture; then the
# module's bytes and PSNR against each of FFmpeg's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/bench_common.sh
. "$here/scripts/bench_common.sh"
build=$here/build-bench out='' seconds=60 cores=4-7 size=1920x1080 crf=23 key_seconds=10 cps=8 inner=no
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --crf) crf=$2; shift 2 ;;
    --key-seconds) key_seconds=$2; shift 2 ;;
    --chars-per-second) cps=$2; shift 2 ;;
    --inner) inner=yes; shift ;;
    *) echo "typing_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ $inner = no ]; then
  [ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/vl-typing.XXXXXX")
  mkdir -p "$out"
  bench_build "$build" "$(nproc)" vidloom h264_codec codec_offline
  echo "machine cores=$(nproc --all) cpu=\"$(bench_cpu)\"" \
       "load=\"$(cut -d' ' -f1-3 /proc/loadavg)\" commit=$(git -C "$here" rev-parse --short HEAD)" \
       "ffmpeg=$(ffmpeg -version | head -1 | awk '{print $3}') x264=$(pkg-config --modversion x264)" \
       "cores=$cores out=$out"
  bench_under_x_and_sound 2560x1440 $(( seconds + 120 )) -- \
    bash "$0" --inner --build "$build" --out "$out" --seconds "$seconds" --cores "$cores" --size "$size" \
      --crf "$crf" --key-seconds "$key_seconds" --chars-per-second "$cps"
fi

# --- inside the private X server and line-in ---
cd "$out"
export VIDLOOM_CODEC_PATH=$build/codecs
ncores=$(taskset -c "$cores" nproc)
window_pid=
stop_window() {
  if [ -n "$window_pid" ]; then kill "$window_pid" 2>/dev/null || true; wait "$window_pid" 2>/dev/null || true; fi
  window_pid=
}
trap stop_window EXIT

# The text typed: the licence texts there are, as one stream of characters.
{ cat /usr/share/common-licenses/* 2>/dev/null | tr -d '\r' | head -c 200000 >typed.txt; } || true
cols=$(( ${size%x*} / 6 )) rows=$(( ${size#*x} / 13 ))
delay=$(awk -v c="$cps" 'BEGIN{printf "%.4f", 1 / c}')
cat >typer.sh <<END
ls -l /usr/bin | head -$(( rows - 2 ))
while IFS= read -r -n1 c; do
  if [ -z "\$c" ]; then echo; else printf '%s' "\$c"; fi
  sleep $delay
done <typed.txt
END
xterm -T typing -geometry "$cols"x"$rows"+0+0 -fn fixed -b 0 -bw 0 -e bash typer.sh &
window_pid=$!
for _ in $(seq 1 200); do
  xdotool search --name '^typing$' >/dev/null 2>&1 && break
  sleep 0.05
done
sleep 2  # placed, sized and drawn

taskset -c "$cores" "$build/vidloom" /S:"$seconds" /D:ZOMPA /T:typing raw 2>raw.err || { cat raw.err >&2; exit 1; }
stop_window
echo "recorded $(tail -n 1 raw.err)"
# A movie is split after 2,000,000,000 bytes of pictures (240 uncompressed
# ones of 1920 x 1080): the pieces, joined, are the recording.
for f in raw.AVI raw[0-9][0-9].AVI; do if [ -f "$f" ]; then echo "file '$f'"; fi; done >raw.list
wh=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 raw.AVI)
w=${wh%x*} h=${wh#*x}
w=$(( w / 2 * 2 )) h=$(( h / 2 * 2 ))
# The same pictures for every encoder and for the comparison: one per period
# at 30/s, cut to even sizes.
pictures=(-nostdin -v error -f concat -safe 0 -i raw.list -vf "fps=30,crop=$w:$h:0:0" -f rawvideo -pix_fmt bgr0 -)
rawin=(-f rawvideo -pix_fmt bgr0 -video_size "${w}x$h" -framerate 30 -i -)
n=$(ffmpeg "${pictures[@]}" | wc -c)
n=$(( n / (w * h * 4) ))
echo "pictures n=$n size=${w}x$h"

psnr() {  # MOVIE: average over R, G, B, picture n against picture n
  ffmpeg "${pictures[@]}" |
    ffmpeg -nostdin -v info -i "$1" "${rawin[@]}" \
      -lavfi "[0:v]setpts=N,format=gbrp[a];[1:v]setpts=N,format=gbrp[b];[a][b]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR .* average:\([0-9.inf]*\).*/\1/p' | tail -n 1
}
keys() {  # MOVIE: key pictures
  ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$1" | grep -c K || true
}
bytes_of() {  # MOVIE: bytes of the pictures (records), not of the file
  ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" | awk '{s += $1} END {print s}'
}
report() {  # LABEL MOVIE PICTURES CPU_MS
  local b; b=$(bytes_of "$2")
  eval "bytes_$1=$b psnr_$1=$(psnr "$2")"
  local p; p=psnr_$1
  echo "codec=$1 pictures=$3 keys=$(keys "$2") bytes=$b" \
       "bytes_per_minute=$(awk -v b="$b" -v n="$3" 'BEGIN{printf "%.0f", b / n * 30 * 60}')" \
       "psnr_db=${!p} cpu_ms_per_picture=$4"
}

key() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" "$2"; }
ffmpeg "${pictures[@]}" | taskset -c "$cores" "$build/bench/codec_offline" "$w" "$h" 30 H264 CodecEntry -1 h264.AVI >h264.kv
report h264 h264.AVI "$(key pictures h264.kv)" "$(key cpu_ms_per_picture h264.kv)"
# Motion JPEG, the default, on the same pictures: what /D:H264 saves.
ffmpeg "${pictures[@]}" | taskset -c "$cores" "$build/bench/codec_offline" "$w" "$h" 30 ULCORT CodecEntry -1 mjpeg.AVI >mjpeg.kv
report mjpeg mjpeg.AVI "$(key pictures mjpeg.kv)" "$(key cpu_ms_per_picture mjpeg.kv)"

run_ffmpeg() {  # LABEL OPTIONS...
  local label=$1; shift
  ffmpeg "${pictures[@]}" | /usr/bin/time -f "%U %S" -o "$label.time" taskset -c "$cores" \
    ffmpeg -nostdin -v error -y "${rawin[@]}" -c:v libx264 -preset ultrafast -tune zerolatency -crf "$crf" \
      -g $(( key_seconds * 30 )) -threads "$ncores" "$@" -pix_fmt yuv420p "$label.avi"
  report "${label//-/_}" "$label.avi" "$n" "$(awk -v n="$n" '{printf "%.3f", ($1 + $2) * 1000 / n}' "$label.time")"
}
run_ffmpeg ffmpeg-x264
run_ffmpeg ffmpeg-x264-as-module -x264-params me=umh:merange=48

for other in ffmpeg_x264 ffmpeg_x264_as_module; do
  b=bytes_$other p=psnr_$other
  # shellcheck disable=SC2154  # bytes_h264 and psnr_h264 are set by the eval above
  echo "h264 against $other: bytes_ratio=$(awk -v a="$bytes_h264" -v b="${!b}" 'BEGIN{printf "%.3f", a / b}')" \
       "psnr_difference_db=$(awk -v a="$psnr_h264" -v b="${!p}" 'BEGIN{printf "%+.3f", a - b}')"
done
rm -f raw*.AVI raw*.WAV h264.WAV mjpeg.WAV mjpeg.AVI
