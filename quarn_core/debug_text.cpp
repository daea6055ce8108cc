/*
 * Forwards the engine's debug quoting to the common library's implementation.
 */
#include "quarn_core/debug_text.h"

#include "quarn_common/debug_quote.h"

namespace quarn_core {

std::string debug_quote(std::string_view s) { return quarn_common::debug_quote(s); }

}  // namespace quarn_core
