#!/usr/bin/env bash
# Builds everything under the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/env.sh
# The real sentence model's packages, in the project's environment, which the
# model's tests in ctest and pytest both use (the model itself comes from the
# hub when a test first loads it).
python tests/orrindb-store/model/model_env.py install
BUILD=${BUILD_DIR:-build/test}
# Warnings are errors in the tests' builds (not in the module users build
# with compilers we never saw).
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Sanitize} -DQUARN_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
# The storage layer's lock order and guarded state, checked by Clang.
bash scripts/check-thread-safety.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export TESTING=true
ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 600
# The lock-free structures, the version store and the C interface's
# threaded tests (connections of their own on one file, one connection and
# one statement shared), and the pager's (one pager from two threads: its
# lock order), once more under ThreadSanitizer: only their tests, in a build
# of their own (the sanitizers above and this one do not mix).
TSAN_BUILD=${TSAN_BUILD_DIR:-build/tsan}
TSAN_TESTS=(test_quarn_core_skiplist test_quarn_core_mvcc test_quarn_capi_threads)
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DQUARN_WERROR=ON >/dev/null
cmake --build "$TSAN_BUILD" -j "$(nproc)" --target "${TSAN_TESTS[@]}" test_quarn_core_storage
for t in "${TSAN_TESTS[@]}"; do
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} "$TSAN_BUILD/tests/$t"
done
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} "$TSAN_BUILD/tests/test_quarn_core_storage" --gtest_filter='PagerThreads.*'
# The Python module as users get it (pip install .): a Release build of its
# own in build/python, since an interpreter without the sanitizer runtime
# cannot load the sanitizer build. scikit-build-core is pinned in the venv.
# Warnings are errors here too, as in the sanitizer build.
python -m pip install --no-build-isolation --disable-pip-version-check -q -C cmake.define.QUARN_WERROR=ON .
if compgen -G "tests/python/test_*.py" >/dev/null; then
  python -m pytest -q tests/python
fi
