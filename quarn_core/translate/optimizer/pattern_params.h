#pragma once
// Pattern statements of index methods: a pattern is a syntax tree in which
// positional parameters stand for what a query supplies. Capturing matches a
// query expression against a pattern and records what stands in place of
// each parameter; substituting rebuilds a pattern with captured values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quarn_parser/src/ast/box.h"

namespace quarn_parser::ast {
struct Expr;
struct ResultColumn;
struct TableInternalId;
}  // namespace quarn_parser::ast
namespace quarn_core::schema {
class Table;
}

namespace quarn_core::util {

// Parameter number to the captured expression; a later capture of the same
// number replaces an earlier one.
using ParamMap = std::unordered_map<int32_t, quarn_parser::ast::Expr>;

std::optional<ParamMap> try_capture_parameters(const quarn_parser::ast::Expr& pattern,
                                               const quarn_parser::ast::Expr& expr);
// For full-text calls whose first `column_args` arguments name columns in any
// order: those match the pattern's as a set, each pattern column used once.
std::optional<ParamMap> try_capture_parameters_column_agnostic(const quarn_parser::ast::Expr& pattern,
                                                               const quarn_parser::ast::Expr& expr,
                                                               size_t column_args);
// The pattern with each positional parameter, itself or as a function
// argument, replaced by its captured expression; nothing when one is missing.
std::optional<quarn_parser::ast::Box<quarn_parser::ast::Expr>> try_substitute_parameters(
    const quarn_parser::ast::Expr& pattern, const ParamMap& params);

// Binds a pattern to one table of a plan, in place: an identifier that is an
// AS alias of a result column becomes a copy of that column's expression
// (not expanded again inside its own copy), one that names a column of the
// table a column reference, rowid/oid/_rowid_ of a stored table a rowid
// reference. Subqueries are not entered.
void simple_bind_expr(const schema::Table& table, quarn_parser::ast::TableInternalId internal_id,
                      const std::vector<quarn_parser::ast::ResultColumn>& result_columns,
                      quarn_parser::ast::Expr& expr);

}  // namespace quarn_core::util
