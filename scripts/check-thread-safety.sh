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
if ! printf '%s\0' quarn_core/storage/*.cpp | xargs -0 -P "${JOBS:-$(nproc)}" -n1 "$0" --one; then
  echo "thread-safety check: a storage source breaks its lock rules (see above)" >&2
  exit 1
fi
