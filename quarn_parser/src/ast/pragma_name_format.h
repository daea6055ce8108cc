#pragma once
// Formatting of PRAGMA names: the SQL name, honouring width and alignment.
#include <fmt/format.h>

#include "quarn_parser/src/ast/pragma_name.h"

template <>
struct fmt::formatter<quarn_parser::ast::PragmaName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarn_parser::ast::PragmaName p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn_parser::ast::pragma_name_str(p), ctx);
  }
};
