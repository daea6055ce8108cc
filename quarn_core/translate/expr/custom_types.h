#pragma once
// Custom types in expressions and rows. A column of a STRICT table declared
// with a custom type keeps its values in the type's stored form: ENCODE
// turns a value as the user writes it into that form before the row is
// written, DECODE turns it back wherever the value is read. Both are
// expressions over the identifier value and the type's own parameters
// (numeric(precision, scale)), which the column's declared type arguments
// supply. Operators a type binds to functions (OPERATOR '<' numeric_lt)
// compare and combine values in stored form: the column as stored, a
// literal encoded first.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/column.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::schema {
struct TypeDef;
class BTreeTable;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct TableReferences;
struct ResultSetColumn;

// `expr` (a type's ENCODE or DECODE) of the value in `value_reg` into
// `dest` (may be the same register), the type's parameters bound to the
// column's declared type arguments in order.
Result<size_t> emit_type_expr(vdbe::ProgramBuilder& program, const quarn_parser::ast::Expr& expr, size_t value_reg,
                              size_t dest, const schema::Column* column, const schema::TypeDef& type,
                              const Resolver& resolver);

// "integer", "real", "text" or "blob" for a literal of that type; none for
// NULL, keywords, the current-time literals and anything not a literal.
std::optional<std::string> literal_type_name(const quarn_parser::ast::Expr& e);

struct CustomTypeInfo {
  std::string name;  // lower case
  schema::Column column;
  std::shared_ptr<const schema::TypeDef> type;
};
// A column of a STRICT table whose declared type names a custom type.
std::optional<CustomTypeInfo> expr_custom_type_info(const quarn_parser::ast::Expr& e, const TableReferences* refs,
                                                    const Resolver& resolver);

struct ResolvedOperator {
  std::string function;
  // The custom-typed column when the other operand is a literal.
  std::optional<CustomTypeInfo> custom;
  bool custom_is_left = false;
  bool swap = false;
  bool negate = false;
};
std::optional<ResolvedOperator> find_custom_type_operator(const quarn_parser::ast::Expr& lhs,
                                                          const quarn_parser::ast::Expr& rhs,
                                                          quarn_parser::ast::Operator op, const TableReferences* refs,
                                                          const Resolver& resolver);
// The register holding the operator's result.
Result<size_t> emit_custom_type_operator(vdbe::ProgramBuilder& program, const TableReferences* refs,
                                         const quarn_parser::ast::Expr& lhs, const quarn_parser::ast::Expr& rhs,
                                         const ResolvedOperator& op, const Resolver& resolver);

// Copies `src` to `dst` and, with `decode`, turns a stored custom-typed
// value into its user form (NULL stays NULL). An error resolving the
// column's types is returned: a value is never shown undecoded silently.
Result<void> emit_user_facing_column_value(vdbe::ProgramBuilder& program, size_t src, size_t dst,
                                           const schema::Column& column, bool decode, const Resolver& resolver);

// Encodes in place the custom-typed columns of a row image: column i is in
// register base + i, or base + layout[i] with a layout; only the columns in
// `which` when given. NULL is passed through unless a type of the chain is
// NOT NULL.
// Array columns are checked and converted to the stored array form, each
// element through its custom type's ENCODE when it has one.
Result<void> emit_custom_type_encode_columns(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                             const std::vector<schema::Column>& columns, size_t base,
                                             const std::vector<bool>* which, std::string_view table_name,
                                             const std::vector<size_t>* layout);

// The stored array in `reg` about to be written into array column `column`
// of `table_name`: ArrayEncode with the element type's checks, the
// elements of a custom element type encoded one by one first.
Result<void> emit_array_encode(vdbe::ProgramBuilder& program, size_t reg, const schema::Column& column,
                               std::string_view table_name, const Resolver& resolver);
// The array in `reg` read from array column `column`: each element of a
// custom element type decoded (NULL stays NULL).
Result<void> emit_array_elements_decode(vdbe::ProgramBuilder& program, size_t reg, const schema::Column& column,
                                        const Resolver& resolver);
// `expr` (an element type's ENCODE or DECODE) applied to each element of
// the array in `array`, in place; an array of more than 1024 elements
// stops the statement.
Result<void> emit_array_element_loop(vdbe::ProgramBuilder& program, size_t array, const quarn_parser::ast::Expr& expr,
                                     const schema::Column& column, const schema::TypeDef& type,
                                     const Resolver& resolver);
// Result values that are arrays, in registers start.., shown in the text
// form (NULL stays NULL).
Result<void> emit_array_decode_for_results(vdbe::ProgramBuilder& program, const std::vector<ResultSetColumn>& results,
                                           size_t start, const TableReferences* refs);

// The type checks and conversions of a STRICT table's new row, in
// registers first_reg..first_reg+count-1 (`column_regs`: each column's
// logical position with its register). Without custom-typed columns one TypeCheck.
// Otherwise the values the statement gives (`assigned`, logical positions;
// all when null) are checked against the types users write, encoded, and
// the row checked as stored.
Result<void> emit_strict_row_checks(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                    const std::shared_ptr<schema::BTreeTable>& table, size_t first_reg, size_t count,
                                    const std::vector<std::pair<size_t, size_t>>& column_regs,
                                    const std::vector<bool>* assigned);

// CAST(x AS type) for a custom type or domain, `chain` the type and its
// bases: the value in `reg` goes through the ENCODE expressions, and a
// domain's NOT NULL and CHECKs are enforced.
Result<void> emit_custom_type_cast(vdbe::ProgramBuilder& program, const quarn_parser::ast::Type& type_name,
                                   const std::vector<std::shared_ptr<const schema::TypeDef>>& chain, size_t reg,
                                   const Resolver& resolver);

// The order a sorter key follows instead of the value order: arrays by
// their contents, a custom-typed column by the function its type binds
// OPERATOR '<' to, when the engine knows that function as an order.
std::optional<vdbe::SortComparatorType> custom_type_comparator(const quarn_parser::ast::Expr& e,
                                                               const TableReferences* refs, const Resolver& resolver);

// A custom-typed column whose OPERATOR '<' names any other function of two
// arguments (an extension's included): that function, called by the
// sorter on the keys. Nothing for every other key; a function that does
// not exist is an error.
Result<std::optional<functions::FuncCtx>> custom_type_less_function(const quarn_parser::ast::Expr& e,
                                                                    const TableReferences* refs,
                                                                    const Resolver& resolver);

// ORDER BY on a custom-typed column: sorts on the stored form, which the
// type must order with its OPERATOR '<' when it decodes. Fails with the
// message users see for a type that decodes without one.
Result<void> check_custom_type_order_by(const quarn_parser::ast::Expr& e, const TableReferences* refs,
                                        const Resolver& resolver);

}  // namespace quarn_core::translate
