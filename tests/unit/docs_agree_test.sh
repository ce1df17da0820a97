#!/usr/bin/env bash
# The three places that name the options and the environment say the same:
# the program's --help, the README's option table and environment list, and
# the manual page's OPTIONS and ENVIRONMENT sections (the README's table
# under its "Options" heading, its list under "Environment").
#   docs_agree_test.sh VIDLOOM SOURCE-DIR
set -u
exe=$1 src=$2
fail=0
help=$("$exe" --help) || { echo "FAIL: --help exit code $?"; exit 1; }

# Options as "/X" (with ":" for those that take a value).
help_options=$(sed -n 's/^  \(\/[A-Za-z0-9]:\{0,1\}\)[a-z]*  .*/\1/p' <<<"$help" | sort -u)
# shellcheck disable=SC2016  # the backquotes are the README's own
readme_options=$(sed -n '/^#* Options$/,/^## /s/^| `\(\/[A-Za-z0-9]:\{0,1\}\)[a-z]*` |.*/\1/p' "$src/README.md" | sort -u)
man_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /{/^\.TP/{n;s/^\.BI\{0,1\} \(\/[A-Za-z0-9]:\{0,1\}\).*/\1/p}}' "$src/doc/vidloom.1" |
  sort -u)
# Environment variables: the names each lists.
help_env=$(sed -n '/^Environment:/,/^$/s/^  \([A-Z_][A-Z0-9_]*\) .*/\1/p' <<<"$help" | sort -u)
# shellcheck disable=SC2016  # the backquotes are the README's own
readme_env=$(sed -n '/^#* Environment$/,/^## [^E]/s/^- `\([A-Z_][A-Z0-9_]*\)`.*/\1/p' "$src/README.md" | sort -u)
man_env=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /{/^\.TP/{n;s/^\.B \([A-Z_][A-Z0-9_]*\)$/\1/p}}' "$src/doc/vidloom.1" | sort -u)

same() {  # what a b: a and b name the same
  if [ -z "$2" ] || [ -z "$3" ]; then
    echo "FAIL: $1: one of the lists is empty (help: ${2//$'\n'/ }, other: ${3//$'\n'/ })"
    fail=1
  elif [ "$2" != "$3" ]; then
    echo "FAIL: $1 differ:"
    diff <(echo "$2") <(echo "$3") | sed 's/^/  /'
    fail=1
  fi
}
same "options in --help and the README" "$help_options" "$readme_options"
same "options in --help and the manual page" "$help_options" "$man_options"
same "environment in --help and the README" "$help_env" "$readme_env"
same "environment in --help and the manual page" "$help_env" "$man_env"
[ $fail = 0 ] && echo "PASS: options ${help_options//$'\n'/ }, environment ${help_env//$'\n'/ }"
exit $fail
