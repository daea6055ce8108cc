#pragma once
// Whether two expressions mean the same thing although written differently:
// identifier case and quoting, redundant parentheses, the operand order of
// the commutative operators and the spelling of numbers. The planner calls it
// in nested loops, so it allocates nothing.
#include <string_view>

namespace quarn_parser::ast {
struct Expr;
}

namespace quarn_core::util {

// The text without one enclosing pair of "", [], `` or '' (tried in that
// order); a text shorter than two characters is returned whole.
std::string_view strip_quotes(std::string_view text);
// Equal after strip_quotes and ASCII lower-casing.
bool check_ident_equivalency(std::string_view a, std::string_view b);
bool exprs_are_equivalent(const quarn_parser::ast::Expr& a, const quarn_parser::ast::Expr& b);

}  // namespace quarn_core::util
