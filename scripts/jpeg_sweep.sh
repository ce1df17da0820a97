#!/usr/bin/env bash
# The Motion JPEG settings side by side on the benchmark's full-motion
# pictures, away from the X server and the sound: for each size, every
# chroma subsampling and quality asked for, the time to compress a picture
# (one core, caches cold as in a recording), its bytes and its PSNR against
# the source, and the same for FFmpeg's mjpeg encoder (one thread, the
# pictures four times over so that its start counts little; its CPU time
# includes reading the raw pels and its colour conversion) at the -q:v
# values asked for. PSNR is given twice: as the benchmark decodes
# (`ffmpeg ... -pix_fmt bgr0`, FFmpeg's default conversion, which widens
# 4:2:0 and 4:2:2 colour by repeating it) and with the accurate conversion
# (`-sws_flags bicubic+accurate_rnd+full_chroma_int`).
#
#   scripts/jpeg_sweep.sh [--build DIR] [--sizes "WxH ..."] [--pictures N]
#                         [--samps "420 422 444"] [--qualities "85 95"]
#                         [--ffmpeg-q "31 2"] [--core N]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/bench_common.sh
. "$here/scripts/bench_common.sh"
build=$here/build-bench sizes="640x480 1920x1080" pictures=30 samps="420 422 444" qualities="85 95" ffq="31 2" core=3
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --pictures) pictures=$2; shift 2 ;;
    --samps) samps=$2; shift 2 ;;
    --qualities) qualities=$2; shift 2 ;;
    --ffmpeg-q) ffq=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    *) echo "jpeg_sweep.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
bench_build "$build" "$(nproc)" jpeg_sweep motion_psnr run_measured
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-jpeg.XXXXXX")
trap 'rm -rf "$work"' EXIT

# psnr MJPEG WxH [SWS-FLAGS]: the PSNR over all its pictures.
psnr() {
  ffmpeg -nostdin -v error -f mjpeg -i "$1" ${3:+-sws_flags "$3"} -fps_mode passthrough -f rawvideo -pix_fmt bgr0 - |
    "$build/bench/motion_psnr" list "$2" |
    awk '$2 >= 0 { s += $3; n++ } END { if (n) printf "%.2f", 10 * log(255 * 255 / (s / n)) / log(10); else printf "NA" }'
}
accurate=bicubic+accurate_rnd+full_chroma_int

echo "machine nproc=$(nproc) cpu=\"$(bench_cpu)\" ffmpeg=$(ffmpeg -version | head -1 | awk '{print $3}')"
for size in $sizes; do
  for samp in $samps; do
    for q in $qualities; do
      line=$(taskset -c "$core" "$build/bench/jpeg_sweep" encode "$size" "$pictures" "$samp" "$q" "$work/o.mjpeg")
      echo "$line psnr_db=$(psnr "$work/o.mjpeg" "$size") psnr_accurate_db=$(psnr "$work/o.mjpeg" "$size" $accurate)"
    done
  done
  "$build/bench/jpeg_sweep" source "$size" "$pictures" >"$work/source.bgr0"
  for q in $ffq; do
    "$build/bench/run_measured" --out "$work/cost" -- taskset -c "$core" \
      ffmpeg -nostdin -v error -threads 1 -stream_loop 3 -f rawvideo -pix_fmt bgr0 -s "$size" -i "$work/source.bgr0" \
        -c:v mjpeg -q:v "$q" -f mjpeg -y "$work/f.mjpeg"
    cpu=$(sed -n 's/.*user_s=\([^ ]*\) sys_s=\([^ ]*\).*/\1 \2/p' "$work/cost")
    awk -v size="$size" -v q="$q" -v n="$((4 * pictures))" -v cpu="$cpu" -v bytes="$(stat -c %s "$work/f.mjpeg")" \
        -v p="$(psnr "$work/f.mjpeg" "$size")" -v pa="$(psnr "$work/f.mjpeg" "$size" $accurate)" 'BEGIN {
      split(cpu, c, " "); printf "ffmpeg size=%s q=%s cpu_ms_per_picture=%.3f bytes_per_picture=%d psnr_db=%s psnr_accurate_db=%s\n",
        size, q, 1000 * (c[1] + c[2]) / n, bytes / n, p, pa }'
  done
  rm -f "$work/source.bgr0"
done
