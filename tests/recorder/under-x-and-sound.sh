#!/usr/bin/env bash
# Runs a test program under a private X server with openbox and a private
# line-in playing the counting pattern; a gtest listing runs bare.
#   under-x-and-sound.sh [--size WxH] [--no-wm] [--desktop] [--pipewire] [--xvfb-arg ARG]... [--] program args...
# The default screen is 2560 x 1440 with openbox; --no-wm leaves windows
# exactly where and as large as they ask; --xvfb-arg goes to the X server
# (-extension DAMAGE makes one without DAMAGE); --desktop gives the line-in's
# desktop-like server instead, --pipewire a PipeWire (virtual_line_in.sh
# --desktop, --pipewire).
here=$(cd "$(dirname "$0")/../fixtures" && pwd)
size=2560x1440 wm=--openbox
xargs=() line_in=()
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --no-wm) wm=; shift ;;
    --desktop | --pipewire) line_in+=("$1"); shift ;;
    --xvfb-arg) xargs+=(--xvfb-arg "$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
for a in "$@"; do
  if [ "$a" = "--gtest_list_tests" ]; then exec "$@"; fi
done
exec "$here/virtual_line_in.sh" run --pattern count --seconds 90 "${line_in[@]}" -- \
  "$here/with-x.sh" $wm --size "$size" "${xargs[@]}" -- "$@"
