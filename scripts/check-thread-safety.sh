#!/usr/bin/env bash
# The storage layer's locks as the compiler sees them: every source of the
# pager, the page cache and the log compiled for syntax only under Clang's
# thread-safety analysis, a warning failing the check. The analysis proves
# that guarded state is touched only under its lock (GUARDED_BY, REQUIRES)
# and, with its beta part, that locks are taken in the order the headers
# write down (ACQUIRED_AFTER; pager.h, wal.h, wal_file_shared.h). GCC builds
# the same sources as before: the marks expand to nothing there.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG=${CLANG:-clang++-19}
if [ "${1:-}" = --one ]; then
  # The shared-memory coordination's header leaves the mapped region's type
  # incomplete where Clang already needs its destructor: its definition goes
  # first for every source (those including that header vary).
  extra=(-include quarn_core/io/file.h)
  exec "$CLANG" -std=c++2b -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror -I. \
    -DBOOST_ALL_NO_LIB -DFMT_SHARED -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB \
    "${extra[@]}" "$2"
fi
if ! command -v "$CLANG" >/dev/null; then
  echo "thread-safety check: $CLANG is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
# The analysis must be live: a source that takes two locks against their
# written order and touches guarded state unlocked has to fail. Without
# this a change that quietly turned the marks off (the compiler test in
# quarn_common/mutex.h, a flag) would let every source pass.
probe=$(mktemp --suffix=.cpp)
trap 'rm -f "$probe"' EXIT
cat >"$probe" <<'EOF_PROBE'
#include "quarn_common/mutex.h"
struct Probe {
  quarn_common::Mutex a;
  quarn_common::SharedMutex b ACQUIRED_AFTER(a);
  int x GUARDED_BY(a) = 0;
  void wrong_order() {
    std::shared_lock gb(b);
    std::lock_guard ga(a);
  }
  int unguarded() { return x; }
};
EOF_PROBE
if probe_out=$("$0" --one "$probe" 2>&1); then
  echo "thread-safety check: the analysis let a broken lock order through; it is not active" >&2
  exit 1
fi
for want in "must be acquired before" "requires holding mutex 'a'"; do
  if ! grep -q "$want" <<<"$probe_out"; then
    echo "thread-safety check: the analysis missed a planted fault ($want):" >&2
    echo "$probe_out" >&2
    exit 1
  fi
done
if ! printf '%s\0' quarn_core/storage/*.cpp | xargs -0 -P "${JOBS:-$(nproc)}" -n1 "$0" --one; then
  echo "thread-safety check: a storage source breaks its lock rules (see above)" >&2
  exit 1
fi
