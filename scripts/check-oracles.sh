#!/usr/bin/env bash
# Fails when an oracle the tests compare with is not the version they were
# written against. The oracles' versions live here and in install-deps.sh.
set -euo pipefail
PY=${PYTHON:-python3}
APSW_WANT=3.54.1.0
SQLITE3_WANT=3.40.
fail=0
apsw_have=$($PY -c "import apsw; print(apsw.apswversion())" 2>/dev/null || echo "missing")
if [ "$apsw_have" != "$APSW_WANT" ]; then
  echo "oracle check: apsw is $apsw_have, the tests are written against $APSW_WANT (run scripts/install-deps.sh)" >&2
  fail=1
fi
sqlite3_have=$(sqlite3 --version 2>/dev/null | cut -d' ' -f1 || echo "missing")
case "$sqlite3_have" in
  "$SQLITE3_WANT"*) ;;
  *) echo "oracle check: sqlite3 is $sqlite3_have, the tests are written against ${SQLITE3_WANT}x (Debian 12)" >&2; fail=1 ;;
esac
exit $fail
