#include "quarn_core/debug_text.h"

#include "quarn_parser/src/ast/debug_quote.h"

namespace quarn_core {

std::string debug_quote(std::string_view s) { return quarn_parser::ast::debug_quote(s); }

}  // namespace quarn_core
