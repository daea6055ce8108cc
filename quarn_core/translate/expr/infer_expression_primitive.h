#pragma once
// The storage type a result column that is an expression reports as its
// type: from its operator, its literal value or, failing those, its
// affinity. None when nothing can be said (NULL, a blob, no affinity).
#include <optional>
#include <string_view>

#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

struct TableReferences;

std::optional<std::string_view> infer_expression_primitive(const quarn_parser::ast::Expr& e,
                                                           const TableReferences* refs);

}  // namespace quarn_core::translate
