#!/usr/bin/env bash
# Sets up, builds vidloom and makes a demo recording: a private X server with
# a window titled "QIVU" showing a moving picture, a private virtual line-in
# playing a tone, five seconds recorded with the defaults into build/demo/,
# then what ffprobe says of the two files. Needs no display and no sound card;
# stops everything it started.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDLOOM_WERROR=ON >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target vidloom fixture_window
out="$here/build/demo"
rm -rf "$out"
mkdir -p "$out"
export VL_DEMO_BUILD="$here/build" VL_DEMO_OUT="$out"
"$here/tests/fixtures/virtual_line_in.sh" run --pattern tone --tone-hz 440 --seconds 20 -- \
  "$here/tests/fixtures/with-x.sh" --openbox -- bash "$here/scripts/demo_record.sh"
echo
echo "== ffprobe of $out/out.AVI"
ffprobe -v error -show_entries format=duration,size:stream=codec_name,width,height,r_frame_rate,nb_frames \
  -of default=noprint_wrappers=1 "$out/out.AVI"
echo "== ffprobe of $out/out.WAV"
ffprobe -v error -show_entries format=duration,size:stream=codec_name,sample_rate,channels,bits_per_sample \
  -of default=noprint_wrappers=1 "$out/out.WAV"
