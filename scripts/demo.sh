#!/usr/bin/env bash
# Builds and runs the demo of what the system does so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/env.sh
BUILD=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quarn_demo
"$BUILD/examples/quarn_demo"
# The Python package as users install it (pip install ., a Release build in
# build/python), then a short tour of it.
python -m pip install --no-build-isolation --disable-pip-version-check -q .
python examples/orrindb_demo.py
