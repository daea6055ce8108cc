#!/usr/bin/env bash
# The quickstart: installs what the build needs (Debian packages for the C++
# libraries, PyPI packages into .venv), installs the Python package with
# pip install . (a Release build in build/python), then runs the example,
# which opens a memory, writes to it, recalls and searches it and closes it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/env.sh
python -m pip install --no-build-isolation --disable-pip-version-check -q .
python examples/orrindb_demo.py "$@"
