#pragma once
// STRUCT and UNION values in expressions. A column declared with a STRUCT
// type holds its fields as one record blob, a UNION column a tag byte and a
// one-column record; p.x, t.p.y and s.c.x read a member. Binding turns such
// dotted names into field accesses once the ordinary table and column
// lookups have found nothing; translation finds the type an expression
// yields to pick the field or variant.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::schema {
struct TypeDef;
class BTreeTable;
class Column;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct TableReferences;

// A FieldAccess on column `column` of table `id`, resolved to the member
// named `field` when the type has one (a missing member is reported when
// the access is translated).
quarn_parser::ast::Expr make_field_access_expr(quarn_parser::ast::TableInternalId id, size_t column,
                                               bool is_rowid_alias, std::string_view field,
                                               const schema::TypeDef& type);

struct CustomTypeColumn {
  std::shared_ptr<const schema::TypeDef> type;
  quarn_parser::ast::TableInternalId id;
  size_t column = 0;
  bool is_rowid_alias = false;
};
// The one STRUCT or UNION column named `name` (normalized) among the joined
// tables; two of them are ambiguous.
Result<std::optional<CustomTypeColumn>> find_custom_type_column(const TableReferences& refs, std::string_view name,
                                                                const Resolver& resolver);

// column.member for a qualifier that names no table.
Result<std::optional<quarn_parser::ast::Expr>> bind_struct_member(const TableReferences& refs, std::string_view column,
                                                                  std::string_view member, const Resolver& resolver);
// D.T.C that is no cross-database column: table D's structured column T,
// member C; or structured column D, member T, its STRUCT field C.
Result<quarn_parser::ast::Expr> bind_struct_member_path(TableReferences& refs,
                                                        const quarn_parser::ast::Expr::DoublyQualified& dq,
                                                        const Resolver& resolver);

// The gates and argument checks of the array, struct and union functions.
Result<void> check_structured_function_call(const quarn_parser::ast::Expr::FunctionCall& call,
                                            const Resolver& resolver);

// The text of a string literal without its surrounding apostrophes.
Result<std::string> extract_string_literal(const quarn_parser::ast::Expr& e);

// The type an expression yields: a column's declared type, or a member's
// type along a chain of field accesses.
Result<std::shared_ptr<const schema::TypeDef>> resolve_expr_output_type(const quarn_parser::ast::Expr& e,
                                                                        const TableReferences* refs,
                                                                        const Resolver& resolver);
std::shared_ptr<const schema::TypeDef> resolve_typedef_from_column(const quarn_parser::ast::Expr& e,
                                                                   const TableReferences* refs,
                                                                   const Resolver& resolver);
std::shared_ptr<const schema::TypeDef> resolve_union_from_column(const quarn_parser::ast::Expr& e,
                                                                 const TableReferences* refs,
                                                                 const Resolver& resolver);
std::shared_ptr<const schema::TypeDef> resolve_struct_from_expr(const quarn_parser::ast::Expr& e,
                                                                const TableReferences* refs,
                                                                const Resolver& resolver);

// The UNION type a column is declared with; null for any other column.
std::shared_ptr<const schema::TypeDef> union_type_of(const schema::Column& column, const Resolver& resolver);
// The same for the column number of an assignment to `t`: none for the
// rowid, whose number lies past the table's columns.
std::shared_ptr<const schema::TypeDef> union_type_of_assigned(const schema::BTreeTable& t, size_t column,
                                                              const Resolver& resolver);

// A field access into `target`: StructField or UnionExtract.
Result<void> translate_field_access(vdbe::ProgramBuilder& program, const TableReferences* refs,
                                    const quarn_parser::ast::Expr::FieldAccess& fa, size_t target,
                                    const Resolver& resolver);
// struct_extract, union_tag, union_extract and union_value into `target`.
Result<void> translate_structured_call(vdbe::ProgramBuilder& program, const TableReferences* refs,
                                       const quarn_parser::ast::Expr::FunctionCall& call, std::string_view name,
                                       size_t target, const Resolver& resolver);

}  // namespace quarn_core::translate
