#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   bash scripts/fuzz.sh                 # lists the targets
#   bash scripts/fuzz.sh fuzz_record 300 # runs fuzz_record for 300 seconds
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_FUZZ=1 bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build/fuzz}
CC=clang-16 CXX=clang++-16 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARN_FUZZ=ON -DQUARN_BUILD_TESTS=OFF >/dev/null
if [ $# -eq 0 ]; then
  grep -ho 'quarn_fuzzer([a-z_0-9]*' fuzz/CMakeLists.txt | sed 's/quarn_fuzzer(//' | grep -v '^name$'
  exit 0
fi
target=$1; secs=${2:-60}
cmake --build "$BUILD" -j "$(nproc)" --target "$target"
mkdir -p "$BUILD/corpus/$target"
seeds=()
[ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
"$BUILD/fuzz/$target" -max_total_time="$secs" -max_len=65536 "$BUILD/corpus/$target" "${seeds[@]}"
