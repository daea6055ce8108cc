#!/usr/bin/env bash
# Rewrites the list of sqllogictest records the engine does not pass yet from
# a run of the current build, the way the ctest runs them: a record the list
# gives as interrupted gets 0.1 s, any other query 20 s. Run it after a change
# that makes records pass (the ctest fails while the list names them). Reasons
# written by hand as "dialect difference: ..." stay while the record still
# fails that way.
#   scripts/slt-known-failures.sh [build-dir]    (default build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
cmake --build "$build" --target slt_runner >/dev/null
corpus=tests/shared/sqllogictest
list=tests/sqllogictest/engine.known
runner="$build/tests/sqllogictest/slt_runner"
[ -f "$list" ] || : >"$list"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The three slowest parts run side by side, each on its own copy of the list.
parts=("$corpus/select4.test" "$corpus/select5.test" "$corpus/select1.test $corpus/select2.test $corpus/select3.test $corpus/evidence $corpus/index")
pids=()
for i in "${!parts[@]}"; do
  cp "$list" "$tmp/$i.known"
  # shellcheck disable=SC2086
  "$runner" --backend engine --root "$corpus" --query-timeout 20 --listed-slow-timeout 0.1 \
    --known-failures "$list" --write-known-failures "$tmp/$i.known" ${parts[$i]} >"$tmp/$i.log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
# Each copy holds the fresh entries of its own files: take those from it.
python3 - "$list" "$tmp" <<'PY'
import sys, re, pathlib
list_path, tmp = sys.argv[1], pathlib.Path(sys.argv[2])
parts = {0: ["select4.test"], 1: ["select5.test"], 2: None}
header = [l for l in open(tmp / "0.known") if l.startswith("#")]
entries = {}
for i, files in parts.items():
    for line in open(tmp / f"{i}.known"):
        if line.startswith("#") or not line.strip(): continue
        name = line.split(":", 1)[0]
        mine = name in files if files else name not in ("select4.test", "select5.test")
        if mine: entries.setdefault(name, []).append(line)
with open(list_path, "w") as out:
    out.writelines(header)
    for name in sorted(entries):
        out.writelines(entries[name])
PY
echo "$(grep -vc '^#' "$list") known failures in $list"
