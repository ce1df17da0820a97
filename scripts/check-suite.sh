#!/usr/bin/env bash
# The suite states its own limits: every test of a build folder has a
# timeout and labels of its own, and every label the documents tell people
# to select (`ctest -L a|b`, "label `x`") selects at least one test. Exits
# non-zero, naming what is missing. The documents speak of the plain build:
# a sanitizer's build leaves out the fuzz and long tests, and is checked
# with --no-documents for timeouts and labels only.
#   scripts/check-suite.sh BUILD-DIR [--no-documents]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: check-suite.sh BUILD-DIR [--no-documents]}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
(cd "$build" && ctest --show-only=json-v1) >"$json"
docs=()
if [ "${2:-}" != --no-documents ]; then
  for f in "$here"/README.md "$here"/doc/*.md; do
    [ -f "$f" ] && docs+=("$f")
  done
fi
python3 - "$json" "${docs[@]}" <<'EOF'
import json, re, sys

tests = json.load(open(sys.argv[1]))["tests"]
failures = []
labels = {}
for t in tests:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    if "TIMEOUT" not in props:
        failures.append(f"no timeout of its own: {t['name']}")
    if not props.get("LABELS"):
        failures.append(f"no labels: {t['name']}")
    for label in props.get("LABELS", []):
        labels[label] = labels.get(label, 0) + 1

named = set()
for doc in sys.argv[2:]:
    text = open(doc, encoding="utf-8").read()
    for m in re.finditer(r"ctest[^`\n]*?-L\s+([A-Za-z0-9_|]+)", text):
        named.update(m.group(1).split("|"))
    for m in re.finditer(r"labels? `([A-Za-z0-9_]+)`", text):
        named.add(m.group(1))
for label in sorted(named):
    if labels.get(label, 0) == 0:
        failures.append(f"the label {label}, named in the documents, selects no test")

for f in failures:
    print("check-suite: " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"check-suite: {len(tests)} tests, each with a timeout and labels" +
      (f"; the labels named in the documents ({', '.join(sorted(named))}) each select tests" if named else ""))
EOF
