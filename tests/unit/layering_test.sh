#!/usr/bin/env bash
# The platform layer's shape: the includes between its modules run one way
# (no cycle), and nothing in it names the program, which hands down what it
# wants known (its window class, its codec folders).
#   layering_test.sh PLATFORM_DIR PROGRAM_NAME
set -u
root=$1 program=$2
fail=0

# A module is a folder under platform/ together with the public header that
# keeps the described interface's name (files/ and mmio.h); os2def.h stands
# alone.
folder_of_header() {
  case $1 in
    rtl) echo runtime ;;
    nls) echo locale ;;
    doscalls) echo threads ;;
    pmwin) echo windows ;;
    pmgpi) echo capture ;;
    mmio) echo files ;;
    mci) echo audio ;;
    *) echo "$1" ;;
  esac
}
module_of_file() {
  local rel=${1#"$root"/}
  case $rel in
    */*) echo "${rel%%/*}" ;;
    *) folder_of_header "${rel%.h}" ;;
  esac
}
module_of_include() {  # module_of_include FROM_MODULE "INCLUDED"
  local inc=$2
  case $inc in
    */*) echo "${inc%%/*}" ;;
    *) if [ -e "$root/$inc" ]; then folder_of_header "${inc%.h}"; else echo "$1"; fi ;;
  esac
}

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r -d '' f; do
  from=$(module_of_file "$f")
  while IFS= read -r inc; do
    to=$(module_of_include "$from" "$inc")
    [ "$to" != "$from" ] && echo "$from $to" >>"$edges"
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
done < <(find "$root" -name '*.h' -print0 -o -name '*.cpp' -print0)

[ -s "$edges" ] || { echo "FAIL: no includes between modules found under $root"; exit 1; }
if ! sort -u "$edges" | tsort >/dev/null 2>"$edges.err"; then
  echo "FAIL: the includes between platform modules form a cycle:"
  cat "$edges.err"
  echo "edges:"
  sort -u "$edges"
  fail=1
fi
rm -f "$edges.err"

if names=$(grep -rIil -- "$program" "$root"); then
  echo "FAIL: the platform names the program \"$program\" in:"
  echo "$names"
  fail=1
fi

[ $fail = 0 ] && echo "PASS: $(sort -u "$edges" | wc -l) module dependencies, no cycle, the program not named"
exit $fail
