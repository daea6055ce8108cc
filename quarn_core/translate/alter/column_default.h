#pragma once
// The value a column's DEFAULT gives rows written before ALTER TABLE ...
// ADD COLUMN added it: those rows are never rewritten and simply end before
// the column, so the default must be known without running anything.
#include <optional>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_parser::ast {
struct Expr;
struct Literal;
}  // namespace quarn_parser::ast
namespace quarn_core::schema {
class Column;
}

namespace quarn_core::translate {

// One literal's value; a keyword literal is no constant default.
Result<Value> literal_default_value(const quarn_parser::ast::Literal& l);
// A default under any number of single-expression parentheses that is an
// identifier (its text), a literal, or + or - applied to a literal.
// ParseError "Cannot add a column with non-constant default" otherwise.
Result<Value> eval_constant_default_value(const quarn_parser::ast::Expr& e);
// Whether ADD COLUMN must refuse the default on a table that has rows:
// CURRENT_DATE, CURRENT_TIME or CURRENT_TIMESTAMP, a list in parentheses,
// and anything but the constant forms above.
bool is_non_constant_default(const quarn_parser::ast::Expr& e);
// A NULL literal anywhere outside subqueries.
bool expr_contains_null(const quarn_parser::ast::Expr& e);
// The value a row too short to hold the column reads: its constant default
// under the column's affinity; none when it has no such default.
std::optional<Value> short_row_default(const schema::Column& c);
// Whether the column's constant default fails its declared type (INT,
// INTEGER, REAL, TEXT, BLOB) after the column's affinity is applied.
Result<bool> strict_default_type_mismatch(const schema::Column& c);

}  // namespace quarn_core::translate
