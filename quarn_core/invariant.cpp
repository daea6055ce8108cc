#include "quarn_core/invariant.h"

#include <cstdio>
#include <cstdlib>

#include "quarn_core/log.h"

namespace quarn_core {

void invariant_broken(std::string_view what) noexcept {
  try {
    QERROR("invariant broken: {}", what);
  } catch (...) {
    // The stop must not wait for a log line that cannot be made.
  }
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace quarn_core
