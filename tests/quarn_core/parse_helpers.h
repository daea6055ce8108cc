#pragma once
// Syntax trees for engine tests: one statement, or the expression of
// SELECT <expr>, parsed by the real parser.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_test {

namespace qast = quarn_parser::ast;

// The first statement of `sql`; fails the test when it does not parse.
inline qast::Stmt parse_stmt(std::string_view sql) {
  quarn_parser::parser::Parser p(sql);
  auto r = p.next_cmd();
  if (!r || !*r) {
    ADD_FAILURE() << "does not parse: " << sql << (r ? "" : ": " + r.error().to_string());
    return {};
  }
  return std::move((*r)->stmt);
}

// The expression of SELECT <text>.
inline qast::Expr parse_expr(std::string_view text) {
  qast::Stmt st = parse_stmt("SELECT " + std::string(text));
  auto* sel = st.as<qast::Select>();
  if (!sel) return {};
  auto& core = std::get<qast::OneSelect::Select>(sel->body.select.v);
  return std::move(*std::get<qast::ResultColumn::Expr>(core.columns.at(0).v).expr);
}

}  // namespace quarn_test
