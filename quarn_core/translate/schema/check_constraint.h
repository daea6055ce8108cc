#pragma once
// Whether an expression may be stored as a table's CHECK constraint: no
// subqueries, parameters, aggregate or window calls or unknown functions,
// and every column it names is a column of that table.
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

class Resolver;

// `table` is compared lower-cased with the qualifiers; `columns` are the
// table's column names as written.
Result<void> validate_check_expr(const quarn_parser::ast::Expr& expr, std::string_view table,
                                 const std::vector<std::string>& columns, const Resolver& resolver);

}  // namespace quarn_core::translate
