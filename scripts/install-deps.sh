#!/usr/bin/env bash
# Installs what a fresh Debian machine needs to build, test and demo the project.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# clang-19 runs the storage layer's thread-safety check (scripts/check-thread-safety.sh).
DEB_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libmimalloc-dev libzstd-dev libssl-dev libargon2-dev libicu-dev libre2-dev
  nlohmann-json3-dev libmsgpack-cxx-dev libcurl4-openssl-dev libfmt-dev libspdlog-dev
  libhowardhinnant-date-dev libboost-dev libroaring-dev libgtest-dev libgmock-dev
  libbenchmark-dev sqlite3 libsqlite3-dev argon2 python3 python3-dev python3-venv python3-msgpack
  clang-19
)
if [ -n "${WITH_FUZZ:-}" ]; then DEB_PACKAGES+=(clang libclang-rt-14-dev clang-16 libclang-rt-16-dev); fi

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Python packages go into the project's own virtual environment: Debian's
# interpreter refuses pip installs into the system, and a machine's other
# copies must not decide what the tests run against.
VENV=${ORRINDB_VENV:-$(cd "$(dirname "$0")/.." && pwd)/.venv}
BASE_PY=${PYTHON:-python3}
if [ ! -x "$VENV/bin/python" ]; then
  "$BASE_PY" -m venv "$VENV"
fi
PY="$VENV/bin/python"
# PyPI packages at exact versions: a fresh machine must get what the tests were
# written against. apsw carries the current-SQLite oracle; moving its pin is a
# deliberate change, reviewed with the oracle tests' intended differences.
PY_PINS=(
  apsw==3.54.1.0
  pytest==9.0.3
  scikit-build-core==1.2.0
  msgpack==1.2.4
  mypy==2.4.1
)
# Each pin is checked by its installed version, not by import: an older or
# newer copy already on the machine is replaced.
need_py=()
for pin in "${PY_PINS[@]}"; do
  name=${pin%%==*}; want=${pin#*==}
  have=$($PY -c "import importlib.metadata as m, sys; print(m.version(sys.argv[1]))" "$name" 2>/dev/null || true)
  [ "$have" = "$want" ] || need_py+=("$pin")
done
if [ ${#need_py[@]} -gt 0 ]; then
  echo "installing python packages: ${need_py[*]}"
  $PY -m pip install -q --disable-pip-version-check "${need_py[@]}"
fi
PYTHON="$PY" bash "$(dirname "$0")/check-oracles.sh"
