#!/usr/bin/env bash
# Installs what a fresh Debian machine needs to build, test and demo the project.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

DEB_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libmimalloc-dev libzstd-dev libssl-dev libargon2-dev libicu-dev libre2-dev
  nlohmann-json3-dev libmsgpack-cxx-dev libcurl4-openssl-dev libfmt-dev libspdlog-dev
  libhowardhinnant-date-dev libboost-dev libroaring-dev libgtest-dev libgmock-dev
  libbenchmark-dev sqlite3 libsqlite3-dev python3 python3-dev python3-venv python3-msgpack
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

PY=${PYTHON:-python3}
need_py=()
for m in pytest scikit_build_core pybind11 apsw; do
  $PY -c "import $m" 2>/dev/null || need_py+=("$m")
done
if [ ${#need_py[@]} -gt 0 ]; then
  pkgs=()
  for m in "${need_py[@]}"; do pkgs+=("${m//_/-}"); done
  echo "installing python packages: ${pkgs[*]}"
  $PY -m pip install -q "${pkgs[@]}"
fi
