#pragma once
// fmt formatting of names as SQL identifiers, for messages such as
// "no such column: {}".
#include <fmt/format.h>

#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/sql_writer.h"

template <>
struct fmt::formatter<quarn_parser::ast::Name> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_parser::ast::Name& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.as_ident(), ctx);
  }
};

template <>
struct fmt::formatter<quarn_parser::ast::QualifiedName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_parser::ast::QualifiedName& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn_parser::ast::to_sql(n), ctx);
  }
};
