/*
 * Walks a CHECK expression node by node and stops with a parse error at the first one a constraint
 * may not contain. Column names are looked up in the given list, functions among the built-ins and
 * then in the resolver's symbol table. The walk changes nothing, so success only means that no
 * node was refused.
 */
#include "quarn_core/translate/schema/check_constraint.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate {

namespace {

using ast::Expr;
using quarn_common::eq_ignore_ascii_case;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// Names match without regard to ASCII case. The three rowid spellings pass even when the table
// declares no such column.
Result<void> check_column(std::string_view name, const std::vector<std::string>& columns) {
  for (const auto& c : columns) {
    if (eq_ignore_ascii_case(c, name)) return {};
  }
  for (std::string_view rowid : {"oid", "rowid", "_rowid_"}) {
    if (eq_ignore_ascii_case(name, rowid)) return {};
  }
  return Err(parse_error(fmt::format("no such column: {}", name)));
}

Result<void> check_function(const std::string& name, size_t args, bool over, const Resolver& resolver) {
  // Tested before the lookup, so an unknown name with an OVER clause is reported as window misuse,
  // not as a missing function.
  if (over) return Err(parse_error(fmt::format("misuse of window function {}()", name)));
  auto f = QTRY(functions::Func::resolve_function(name, args));
  if (!f) {
    // Names that are not built in may still come from an extension; the symbol table itself may be
    // absent, and then the name is unknown.
    const ext::SymbolTable* syms = resolver.symbol_table();
    if (syms && syms->resolve_function(name, args)) return {};
    return Err(parse_error("no such function: " + name));
  }
  if (f->get_if<functions::AggFunc>()) return Err(parse_error(fmt::format("misuse of aggregate function {}()", name)));
  if (f->get_if<functions::WindowFunc>()) return Err(parse_error(fmt::format("misuse of window function {}()", name)));
  return {};
}

}  // namespace

Result<void> validate_check_expr(const Expr& expr, std::string_view table, const std::vector<std::string>& columns,
                                 const Resolver& resolver) {
  auto r = walk_expr(expr, [&](const Expr& n) -> Result<WalkDecision> {
    if (n.is<Expr::Exists>() || n.is<Expr::InSelect>() || n.is<Expr::Subquery>()) {
      return Err(parse_error("subqueries prohibited in CHECK constraints"));
    }
    if (n.is<ast::Variable>()) return Err(parse_error("parameters prohibited in CHECK constraints"));
    // Refused even when the schema and table parts are the right ones: a constraint can write a or
    // t.a, but not main.t.a.
    if (const auto* d = n.as<Expr::DoublyQualified>()) {
      return Err(parse_error(fmt::format("no such column: {}.{}.{}", d->schema.value, d->table.value, d->column.value)));
    }
    if (const auto* f = n.as<Expr::FunctionCall>()) {
      QTRY_VOID(check_function(f->name.value, f->args.size(), f->filter_over.over_clause.has_value(), resolver));
    } else if (const auto* f = n.as<Expr::FunctionCallStar>()) {
      // The star form is looked up with zero arguments, as f() would be.
      QTRY_VOID(check_function(f->name.value, 0, f->filter_over.over_clause.has_value(), resolver));
    } else if (const auto* id = n.as<Expr::Id>()) {
      QTRY_VOID(check_column(id->name.value, columns));
    } else if (const auto* name = n.as<Expr::Name>()) {
      QTRY_VOID(check_column(name->name.value, columns));
    } else if (const auto* q = n.as<Expr::Qualified>()) {
      if (!eq_ignore_ascii_case(q->table.value, table)) {
        return Err(parse_error(fmt::format("no such column: {}.{}", q->table.value, q->column.value)));
      }
      QTRY_VOID(check_column(q->column.value, columns));
    }
    // Descending after an accepted node is what gets function arguments and operands checked too:
    // in abs(nosuch) the call passes and the column inside it fails.
    return WalkDecision::Descend;
  });
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

}  // namespace quarn_core::translate
