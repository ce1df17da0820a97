#!/usr/bin/env bash
# shellcheck disable=SC2317  # the functions the traps call
# The program as a user or packager gets it: `cmake --install` into a
# private prefix, the Debian package from CPack unpacked with dpkg -x, the
# manual page through man, and a recording with each installed program (and
# each installed codec module). Run under with-x.sh --openbox and a private
# line-in:
#   install_test.sh BUILD-DIR CMAKE CPACK VERSION FIXTURE
set -u
build=$1 cmake=$2 cpack=$3 version=$4 fixture=$5
dir=$(mktemp -d)
fx_in=
cleanup() {
  [ -n "$fx_in" ] && eval "exec ${fx_in}>&-"
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
die() { echo "FAIL: $*"; exit 1; }
# A build tree's codec folder must not be what an installed program finds.
unset VIDLOOM_CODEC_PATH

# --- cmake --install into a private prefix ---
prefix=$dir/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; die "cmake --install"; }
for f in bin/vidloom share/man/man1/vidloom.1.gz share/doc/vidloom/README.md share/doc/vidloom/copyright \
  share/doc/vidloom-dev/copyright include/vidloom/codec_module.h; do
  [ -f "$prefix/$f" ] || fail "cmake --install left no $f"
done
[ -x "$prefix/bin/vidloom" ] || fail "bin/vidloom is not executable"
# Nothing of the tests or the build tree is installed, and nothing outside
# the FHS folders.
extra=$(cd "$prefix" && find . -type f | grep -Ev '^\./(bin/vidloom|share/man/man1/vidloom\.1\.gz|share/doc/vidloom/README\.md|share/doc/vidloom(-dev)?/copyright|lib/vidloom/codecs/[^/]+\.so|include/vidloom/[^/]+\.h)$')
[ -z "$extra" ] || fail "installed more than the program, its page, modules, header and licences: $extra"
readelf -d "$prefix/bin/vidloom" | grep -Eq 'R(UN)?PATH' && fail "the installed program keeps a run path: $(readelf -d "$prefix/bin/vidloom" | grep -E 'R(UN)?PATH')"
# Every module the build made is installed.
modules=()
if [ -d "$build/codecs" ]; then
  for m in "$build"/codecs/*.so; do
    [ -e "$m" ] || continue
    [ -f "$prefix/lib/vidloom/codecs/$(basename "$m")" ] || fail "module $(basename "$m") not installed"
    modules+=("$(basename "$m" .so)")
  done
fi

# --- the manual page, as man shows it ---
page=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/vidloom.1.gz" 2>"$dir/man-warnings.txt") ||
  fail "man -l failed: $(cat "$dir/man-warnings.txt")"
[ -s "$dir/man-warnings.txt" ] && fail "man warns: $(cat "$dir/man-warnings.txt")"
for s in NAME SYNOPSIS OPTIONS "WINDOW TITLES" CODECS "EXIT STATUS" ENVIRONMENT; do
  grep -q "^$s" <<<"$page" || fail "the manual page has no section $s"
done
for w in --help --version --list DISPLAY AUDIODEV VIDLOOM_CODEC_PATH _NET_WM_NAME ULCORT ZOMPA "${modules[@]}"; do
  grep -qiF -- "$w" <<<"$page" || fail "the manual page says nothing of $w"
done

# --- the Debian package ---
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$dir/pkg" >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; die "cpack"; }
deb=$(find "$dir/pkg" -maxdepth 1 -name 'vidloom_*.deb' | sort | head -n 1)
[ -n "$deb" ] || die "cpack made no vidloom_*.deb: $(ls "$dir/pkg")"
[ "$(dpkg-deb -f "$deb" Package)" = vidloom ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
depend_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (|].*//')
# The package of every shared library the program and its modules need,
# asked of dpkg itself, is among the dependencies.
needed_of() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r lib; do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|x86_64|64bit/ {print $NF; exit}')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
    real=$(readlink -f "$path")
    dpkg -S "$real" 2>/dev/null || dpkg -S "$path" 2>/dev/null || echo "?: $lib"
  done | sed 's/:.*//' | sed 's/,.*//'
}
for f in "$prefix/bin/vidloom" "$prefix"/lib/vidloom/codecs/*.so; do
  [ -e "$f" ] || continue
  for p in $(needed_of "$f" | sort -u); do
    [ "$p" = "?" ] && { fail "$(basename "$f"): a needed library belongs to no package"; continue; }
    pkg=${p%%:*}
    grep -qxF -- "$pkg" <<<"$depend_names" || fail "$(basename "$f") needs $pkg, not in Depends: $depends"
  done
done
grep -Eq '(^|, )libc6 \(>= ' <<<"$depends" || fail "Depends without a versioned libc6: $depends"
# Every file under /usr, owned by root.
listing=$(dpkg-deb -c "$deb")
grep -v ' \./usr/' <<<"$listing" | grep -v ' \./$' | grep -q . && fail "files outside /usr: $(grep -v ' \./usr/' <<<"$listing")"
grep -Ev '^[^ ]+ root/root ' <<<"$listing" | grep -q . && fail "files not owned by root: $listing"
for f in ./usr/bin/vidloom ./usr/share/man/man1/vidloom.1.gz ./usr/share/doc/vidloom/copyright; do
  grep -q " $f\$" <<<"$listing" || fail "the package lacks $f"
done
grep -q 'include/' <<<"$listing" && fail "the program's package holds headers: $(grep include/ <<<"$listing")"
# The codec module header in a package of its own, with its licence.
dev=$(find "$dir/pkg" -maxdepth 1 -name 'vidloom-dev_*.deb' | sort | head -n 1)
[ -n "$dev" ] || die "cpack made no vidloom-dev_*.deb: $(ls "$dir/pkg")"
[ "$(dpkg-deb -f "$dev" Architecture)" = all ] || fail "vidloom-dev architecture $(dpkg-deb -f "$dev" Architecture)"
dev_listing=$(dpkg-deb -c "$dev" | awk '{print $6}' | grep -v '/$')
[ "$dev_listing" = "$(printf '%s\n' ./usr/include/vidloom/codec_module.h ./usr/share/doc/vidloom-dev/copyright)" ] ||
  fail "vidloom-dev holds: $dev_listing"
dpkg-deb --fsys-tarfile "$dev" | tar -xO ./usr/share/doc/vidloom-dev/copyright |
  grep -q '^Files: include/vidloom/codec_module.h' || fail "vidloom-dev's copyright file does not name the header"
root=$dir/root
dpkg -x "$deb" "$root" || die "dpkg -x"

# --- each installed program answers and records ---
cd "$dir" || exit 1
mkfifo fx.in
"$fixture" --title QIVU --size 320x240 --animate 33 <fx.in >fx.out &
exec {fx_in}>fx.in
# By the clock: on a loaded machine each look takes a while itself.
until=$((SECONDS + 20))
while [ $SECONDS -lt $until ] && ! grep -q ready fx.out; do sleep 0.05; done
grep -q ready fx.out || die "the fixture window did not show"
id=$(printf '0x%08X' "$(($(sed -n 's/^ready //p' fx.out)))")

# record PROGRAM NAME ARGS...: two seconds of the window into NAME, checked
# by FFmpeg.
record() {
  local exe=$1 name=$2
  shift 2
  timeout 60 "$exe" /S:2 "$@" "$name" 2>"$name.err" </dev/null
  local rc=$?
  [ $rc -eq 0 ] || { fail "$exe $* $name: exit code $rc: $(cat "$name.err")"; return; }
  local size
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$name.AVI")
  [ "$size" = "320,240" ] || fail "$exe $*: picture size $size"
  # Two seconds and a period; a last pass that lagged (a busy machine: 2.6 s
  # once on 2 cores) writes all the periods that filled meanwhile, up to the
  # ring's 30 (1 s more). Sound and pictures agree whatever the length.
  local sound movie
  sound=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$name.WAV")
  awk -v d="$sound" 'BEGIN { exit !(d >= 1.9 && d <= 3.1) }' || fail "$exe $*: sound of $sound s, not 2"
  movie=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$name.AVI")
  awk -v d="$movie" 'BEGIN { exit !(d >= 1.9 && d <= 3.1) }' || fail "$exe $*: movie of $movie s, not 2"
  awk -v a="$sound" -v b="$movie" 'BEGIN { exit !(a - b < 0.05 && b - a < 0.05) }' ||
    fail "$exe $*: sound of $sound s, movie of $movie s"
  [ -z "$(ffmpeg -v error -i "$name.AVI" -f null - 2>&1)" ] || fail "$exe $*: the movie does not decode cleanly"
}

for exe in "$prefix/bin/vidloom" "$root/usr/bin/vidloom"; do
  out=$("$exe" --version) || fail "$exe --version: exit code $?"
  [ "$out" = "vidloom $version" ] || fail "$exe --version: $out"
  "$exe" --help | grep -q '^Usage: vidloom ' || fail "$exe --help"
  # The window manager lists the window a little after it has shown.
  until=$((SECONDS + 10))
  while ! "$exe" --list >list.txt || ! grep -qxF "$id 320x240 \"QIVU\"" list.txt; do
    [ $SECONDS -lt $until ] || { fail "$exe --list does not show the window: $(cat list.txt)"; break; }
    sleep 0.1
  done
  tag=$([ "$exe" = "$prefix/bin/vidloom" ] && echo prefix || echo deb)
  record "$exe" "$tag-default"
  record "$exe" "$tag-raw" /D:ZOMPA
  for m in "${modules[@]}"; do record "$exe" "$tag-$m" "/D:$m"; done
done

# The modules were the installed ones: without them the prefix's program
# finds none (not the build tree's).
if [ ${#modules[@]} -gt 0 ]; then
  mv "$prefix/lib/vidloom/codecs" "$prefix/lib/vidloom/codecs.away"
  "$prefix/bin/vidloom" /S:1 "/D:${modules[0]}" away 2>away.err </dev/null &
  pid=$!
  # The report comes at once; its error box waits for an answer, which
  # SIGTERM gives.
  until=$((SECONDS + 30))
  while [ $SECONDS -lt $until ] && ! grep -q 'mmioIniFileCODEC' away.err; do sleep 0.1; done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  [ $rc -eq 1 ] || fail "/D:${modules[0]} without the installed module: exit code $rc"
  grep -q 'mmioIniFileCODEC' away.err || fail "/D:${modules[0]} without the installed module: $(cat away.err)"
  mv "$prefix/lib/vidloom/codecs.away" "$prefix/lib/vidloom/codecs"
fi

[ $failed -eq 0 ] && echo "installed from a prefix and a package, ${#modules[@]} modules; both record"
exit $failed
