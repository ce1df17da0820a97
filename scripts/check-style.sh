#!/usr/bin/env bash
# The tree's habits, checked in CI: every shell script under scripts/, tests/
# and .ci/ clean by shellcheck, every C and C++ file laid out as
# .clang-format says. Exits non-zero, naming each finding.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
fail=0
scripts=()
while IFS= read -r f; do
  case $f in
    *.sh | .ci/run) scripts+=("$f") ;;
    *) if head -n 1 "$f" | grep -qE '^#!.*\b(ba)?sh\b'; then scripts+=("$f"); fi ;;
  esac
done < <(git ls-files scripts tests .ci)
if ! shellcheck -x -f gcc "${scripts[@]}"; then
  echo "check-style: shellcheck has findings (above)" >&2
  fail=1
fi
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "check-style: files not laid out as .clang-format says (above); clang-format -i fixes them" >&2
  fail=1
fi
[ $fail = 0 ] && echo "check-style: ${#scripts[@]} shell scripts and ${#sources[@]} C/C++ files clean"
exit $fail
