#pragma once
// The engine's one way to stop the process. Whatever input, memory or the
// kernel can cause is an error value; what stops is the breach of an
// invariant of the engine's own code, a bug that has already left state
// wrong and would carry it into the file if the engine went on. Every call
// site says beside it why no input reaches it.
#include <string_view>

namespace quarn_core {

// Logs "invariant broken: <what>" at error level and on stderr, then stops
// the process.
[[noreturn]] void invariant_broken(std::string_view what) noexcept;

}  // namespace quarn_core
