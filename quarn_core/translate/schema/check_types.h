#pragma once
// Type checking of a STRICT table's CHECK constraints at CREATE TABLE: the
// operands of every comparison, BETWEEN and IN list must be of compatible
// types, arithmetic needs numbers, and a value whose type cannot be told
// from the declared column types, literals, casts and built-in function
// results must be wrapped in CAST. Custom types take part by name, domains
// by the type they are based on. Only reports; emits nothing.
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/schema_def.h"

namespace quarn_core::translate {

class Resolver;

// INTEGER, REAL, TEXT, BLOB, ANY, NULL, or a custom type by its lower-cased
// name.
struct CheckExprType {
  enum class Kind : uint8_t { Integer, Real, Text, Blob, Any, Null, Custom };
  Kind kind = Kind::Any;
  std::string custom;

  static CheckExprType of(Kind k) { return {k, {}}; }
  bool is_numeric() const { return kind == Kind::Integer || kind == Kind::Real; }
  // NULL and ANY go with everything, INTEGER with REAL, a custom type only
  // with itself.
  bool is_compatible_with(const CheckExprType& o) const;
  // "INTEGER", ..., or the custom type's name.
  std::string to_string() const;
  bool operator==(const CheckExprType&) const = default;
};

// Checks one CHECK expression of a table with these column definitions.
Result<void> validate_check_types_in_expr(const quarn_parser::ast::Expr& expr,
                                          const std::vector<quarn_parser::ast::ColumnDefinition>& columns,
                                          const Resolver& resolver);

// The type a value expression has inside a CHECK constraint.
Result<CheckExprType> resolve_check_expr_type(const quarn_parser::ast::Expr& expr,
                                              const std::vector<quarn_parser::ast::ColumnDefinition>& columns,
                                              const Resolver& resolver);

// A declared or cast type name: the built-in names, else a custom type of
// the main database (a domain by its base).
Result<CheckExprType> resolve_type_name(std::string_view name, const Resolver& resolver);

}  // namespace quarn_core::translate
