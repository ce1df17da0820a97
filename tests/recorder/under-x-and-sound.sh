#!/usr/bin/env bash
# Runs a test program under a private X server with openbox and a private
# line-in playing the counting pattern; a gtest listing runs bare.
here=$(cd "$(dirname "$0")/../fixtures" && pwd)
for a in "$@"; do
  if [ "$a" = "--gtest_list_tests" ]; then exec "$@"; fi
done
exec "$here/virtual_line_in.sh" run --pattern count --seconds 90 -- \
  "$here/with-x.sh" --openbox --size 2560x1440 -- "$@"
