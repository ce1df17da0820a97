#!/usr/bin/env bash
# The start-up the benchmark scripts share; sourced by them, not run.
#   bench_build BUILD JOBS TARGET...   configures BUILD (with the benchmarks)
#                                      when it is new and builds the targets
#   bench_cpu                          the processor's model name
#   bench_under_x_and_sound SCREEN SECONDS [LINE-IN OPTION...] -- COMMAND...
#                                      runs COMMAND under a private X server
#                                      (openbox, depth 24) and a private
#                                      line-in playing a tone for SECONDS;
#                                      does not return
#   bench_window_geometry ID           sets wx, wy (its place on the screen)
#                                      and ww, wh (its size) of window ID
bench_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_build() {
  local build=$1 jobs=$2
  shift 2
  if ! [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$bench_here" -B "$build" -DVIDLOOM_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j"$jobs" --target "$@" >/dev/null
}

bench_cpu() { grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'; }

bench_under_x_and_sound() {
  local screen=$1 seconds=$2
  shift 2
  local line_in=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    line_in+=("$1")
    shift
  done
  shift
  exec "$bench_here/tests/fixtures/with-x.sh" --openbox --size "$screen" --depth 24 -- \
    "$bench_here/tests/fixtures/virtual_line_in.sh" run --pattern tone --seconds "$seconds" "${line_in[@]}" -- "$@"
}

bench_window_geometry() {
  # shellcheck disable=SC2034  # for the caller
  read -r wx wy ww wh < <(xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
                                                  /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}')
}
