#!/bin/bash
# Reads a movie with the three independent readers and prints key=value lines:
#   ffmpeg_messages  lines `ffmpeg -v warning` prints while decoding it all
#   ffmpeg_frames    frames ffmpeg decodes (repeats included)
#   gst_rc           gst-launch's exit status (avidemux ! h264parse or not ! decoder)
#   gst_messages     WARNING / ERROR lines of gst-launch
#   gst_end          the end of the last decoded buffer, seconds
#   vlc_messages     VLC's warnings and errors about the file (its demuxer,
#                    packetizer, decoder, input), two aside that it gives for
#                    FFmpeg's AVI files as well: the end-of-file warning on
#                    every AVI ("cannot get packet header, track disabled"),
#                    and "buffer deadlock prevented" where empty chunks repeat
#                    a picture (FFmpeg's AVI writer makes them from a gap in
#                    the timestamps, e.g. after -vf mpdecimate -fps_mode vfr)
#   vlc_length       the stream length VLC takes from the index, seconds
#   vlc_eof          1 when VLC played the file to its end
# Messages go to standard error, one a line, prefixed by the reader.
#   readers.sh MOVIE [GSTREAMER_DECODER]     (decoder default: decodebin)
set -u
movie=$1
decoder=${2:-decodebin}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vl-readers.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

ffmpeg -nostdin -v warning -i "$movie" -f null - > "$tmp/ffmpeg.log" 2>&1
echo "ffmpeg_messages=$(grep -c . "$tmp/ffmpeg.log")"
sed 's/^/ffmpeg: /' "$tmp/ffmpeg.log" >&2
echo "ffmpeg_frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of default=nw=1:nk=1 "$movie")"

timeout 120 gst-launch-1.0 -v filesrc location="$movie" ! avidemux ! "$decoder" ! fakesink silent=false sync=false \
  > "$tmp/gst.log" 2>&1
echo "gst_rc=$?"
grep -E '^(WARNING|ERROR)' "$tmp/gst.log" | sed 's/^/gst: /' >&2
echo "gst_messages=$(grep -cE '^(WARNING|ERROR)' "$tmp/gst.log")"
# "chain ... pts: 0:00:02.966666666, dts: ..., duration: 0:00:00.033333333"
grep 'chain' "$tmp/gst.log" | tail -n 1 | sed -n 's/.*pts: \([0-9:.]*\).*duration: \([0-9:.]*\).*/\1 \2/p' |
  awk '{ split($1, a, ":"); split($2, b, ":");
         printf "gst_end=%.6f\n", a[1] * 3600 + a[2] * 60 + a[3] + b[1] * 3600 + b[2] * 60 + b[3] }'

# VLC refuses to run as root: as nobody, on a copy it may read.
cp "$movie" "$tmp/movie.avi"
chmod 755 "$tmp"
chmod 644 "$tmp/movie.avi"
mkdir "$tmp/home"
run=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$tmp/home"
  run=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
timeout 120 "${run[@]}" env HOME="$tmp/home" cvlc --play-and-exit --no-osd --vout=dummy --aout=dummy -vv \
  "$tmp/movie.avi" > "$tmp/vlc.log" 2>&1
grep -E '(avi demux|packetizer|decoder|avcodec|main input|es_out)[a-z ]* (warning|error):' "$tmp/vlc.log" |
  grep -v -e 'cannot get packet header, track disabled' -e 'main decoder error: buffer deadlock prevented' > "$tmp/vlc.bad"
sed 's/^/vlc: /' "$tmp/vlc.bad" >&2
echo "vlc_messages=$(grep -c . "$tmp/vlc.bad")"
echo "vlc_length=$(sed -n 's/.*avi demux debug: stream\[0\] length:\([0-9]*\).*/\1/p' "$tmp/vlc.log" | head -n 1)"
if grep -q 'main input debug: EOF reached' "$tmp/vlc.log"; then echo "vlc_eof=1"; else echo "vlc_eof=0"; fi
