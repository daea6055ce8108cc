/*
 * Checks a view's SELECT and works out its result columns. Both checks recurse over the syntax
 * tree: the walk_* templates pass the expressions of a query to a callback, and the check_*
 * functions together with validate_no_cross_db_references follow FROM items.
 * validate_select_for_views runs both and then uses the walk to reach the FROM items of subqueries
 * inside expressions. extract_view_columns is separate: it reads the first core alone, gathering
 * its plain tables and then turning the result columns into named columns that can refer to those
 * tables by position.
 */
#include "quarn_core/view_columns.h"

#include <unordered_map>

#include "quarn_core/btree_table.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/schema.h"
#include "quarn_core/table.h"
#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::util {

namespace ast = quarn_parser::ast;
using ast::Expr;

namespace {

// Every expression of a query, its common table expressions, compound
// cores, FROM items and subqueries included, in the order written; the first
// error ends the walk.
template <class F>
Result<void> walk_select(const ast::Select& s, F& f);

template <class F>
Result<void> walk_expr(const Expr& e, F& f) {
  // r keeps the first error. The callback can only answer true or false, so the test of r at its
  // top stops later calls from running f and overwriting the error.
  Result<void> r;
  schema::detail::walk(e, [&](const Expr& n) {
    if (!r) return false;
    r = f(n);
    if (!r) return false;
    // f has already seen n itself, so a subquery's contents come after the expression that holds
    // it.
    if (const auto* x = n.as<Expr::Exists>()) r = walk_select(x->select, f);
    if (const auto* x = n.as<Expr::Subquery>()) r = walk_select(x->select, f);
    if (const auto* x = n.as<Expr::InSelect>()) r = walk_select(x->rhs, f);
    return static_cast<bool>(r);
  });
  return r;
}

template <class F>
Result<void> walk_from(const ast::FromClause& from, F& f);

template <class F>
Result<void> walk_select_table(const ast::SelectTable& t, F& f) {
  if (const auto* c = std::get_if<ast::SelectTable::TableCall>(&t.v)) {
    for (const auto& a : c->args) QTRY_VOID(walk_expr(*a, f));
  } else if (const auto* s = std::get_if<ast::SelectTable::Select>(&t.v)) {
    return walk_select(s->select, f);
  } else if (const auto* sub = std::get_if<ast::SelectTable::Sub>(&t.v)) {
    return walk_from(sub->from, f);
  }
  return {};
}

template <class F>
Result<void> walk_from(const ast::FromClause& from, F& f) {
  QTRY_VOID(walk_select_table(*from.select, f));
  for (const auto& j : from.joins) {
    QTRY_VOID(walk_select_table(*j.table, f));
    if (j.constraint) {
      if (const auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) QTRY_VOID(walk_expr(*on->expr, f));
    }
  }
  return {};
}

template <class F>
Result<void> walk_one_select(const ast::OneSelect& one, F& f) {
  if (const auto* v = std::get_if<ast::OneSelect::Values>(&one.v)) {
    for (const auto& row : v->rows) {
      for (const auto& e : row) QTRY_VOID(walk_expr(*e, f));
    }
    return {};
  }
  const auto& s = std::get<ast::OneSelect::Select>(one.v);
  for (const auto& rc : s.columns) {
    if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) QTRY_VOID(walk_expr(*e->expr, f));
  }
  if (s.from) QTRY_VOID(walk_from(*s.from, f));
  if (s.where_clause) QTRY_VOID(walk_expr(**s.where_clause, f));
  if (s.group_by) {
    for (const auto& e : s.group_by->exprs) QTRY_VOID(walk_expr(*e, f));
    if (s.group_by->having) QTRY_VOID(walk_expr(**s.group_by->having, f));
  }
  for (const auto& w : s.window_clause) {
    // The callback here returns nothing, so an error is held in r until the window's expressions
    // have been gone through; once it is set, the rest are skipped.
    Result<void> r;
    schema::detail::each_window_expr(w.window, [&](const Expr& e) {
      if (r) r = walk_expr(e, f);
    });
    QTRY_VOID(r);
  }
  return {};
}

template <class F>
Result<void> walk_select(const ast::Select& s, F& f) {
  if (s.with) {
    for (const auto& cte : s.with->ctes) QTRY_VOID(walk_select(cte.select, f));
  }
  QTRY_VOID(walk_one_select(s.body.select, f));
  for (const auto& c : s.body.compounds) QTRY_VOID(walk_one_select(c.select, f));
  for (const auto& o : s.order_by) QTRY_VOID(walk_expr(*o.expr, f));
  if (s.limit) {
    QTRY_VOID(walk_expr(*s.limit->expr, f));
    if (s.limit->offset) QTRY_VOID(walk_expr(**s.limit->offset, f));
  }
  return {};
}

schema::Column text_column(std::string name) {
  return schema::Column::new_(std::move(name), "TEXT", std::nullopt, std::nullopt, schema::Type::Text, std::nullopt,
                              {}, std::nullopt);
}

}  // namespace

Result<void> validate_select_for_unsupported_features(const ast::Select& select) {
  // Looks at each function call, aggregate or not, and fails if it carries an ORDER BY. It is a
  // named variable because walk_select takes the callback by non-const reference.
  auto visitor = [](const Expr& e) -> Result<void> {
    if (const auto* f = e.as<Expr::FunctionCall>(); f && !f->order_by.empty()) {
      return Err(TolveError::parse("ORDER BY clause is not supported yet in aggregate functions"));
    }
    return {};
  };
  return walk_select(select, visitor);
}

namespace {

Result<void> check_from_item_db(const ast::SelectTable& item, const std::optional<ast::Name>& view_db);

Result<void> check_qualified(const ast::QualifiedName& n, const std::optional<ast::Name>& view_db) {
  // An unqualified name passes. A qualified one must match view_db, or main if no view_db is
  // given: with view_db aux, aux.t passes and main.t fails.
  if (!n.db_name) return {};
  const std::string& q = n.db_name->value;
  const bool same = view_db ? quarn_common::eq_ignore_ascii_case(q, view_db->value)
                            : quarn_common::eq_ignore_ascii_case(q, "main");
  if (same) return {};
  ast::QualifiedName plain{n.db_name, n.name, std::nullopt};
  return Err(TolveError::parse("view cannot reference table in attached database: " + ast::to_sql(plain)));
}

Result<void> check_from_db(const ast::FromClause& from, const std::optional<ast::Name>& view_db) {
  QTRY_VOID(check_from_item_db(*from.select, view_db));
  for (const auto& j : from.joins) QTRY_VOID(check_from_item_db(*j.table, view_db));
  return {};
}

// Mutually recursive with check_from_db for parenthesised joins and with
// validate_no_cross_db_references for a SELECT in FROM, so nested items are followed down to their
// tables.
Result<void> check_from_item_db(const ast::SelectTable& item, const std::optional<ast::Name>& view_db) {
  if (const auto* t = std::get_if<ast::SelectTable::Table>(&item.v)) return check_qualified(t->name, view_db);
  if (const auto* c = std::get_if<ast::SelectTable::TableCall>(&item.v)) return check_qualified(c->name, view_db);
  if (const auto* s = std::get_if<ast::SelectTable::Select>(&item.v)) {
    return validate_no_cross_db_references(s->select, view_db);
  }
  return check_from_db(std::get<ast::SelectTable::Sub>(item.v).from, view_db);
}

}  // namespace

// Covers common table expressions, each compound core and their FROM items, but not subqueries
// inside expressions; validate_select_for_views adds those. A VALUES core has no FROM and passes.
Result<void> validate_no_cross_db_references(const ast::Select& select, const std::optional<ast::Name>& view_db) {
  if (select.with) {
    for (const auto& cte : select.with->ctes) QTRY_VOID(validate_no_cross_db_references(cte.select, view_db));
  }
  auto core = [&](const ast::OneSelect& one) -> Result<void> {
    const auto* s = std::get_if<ast::OneSelect::Select>(&one.v);
    if (s && s->from) return check_from_db(*s->from, view_db);
    return {};
  };
  QTRY_VOID(core(select.body.select));
  for (const auto& c : select.body.compounds) QTRY_VOID(core(c.select));
  return {};
}

Result<void> validate_select_for_views(const ast::Select& select, const std::optional<ast::Name>& view_db) {
  QTRY_VOID(validate_select_for_unsupported_features(select));
  // For a view in main, SELECT 1 WHERE EXISTS (SELECT 1 FROM aux.t) passes this call, as the outer
  // query has no FROM; the visitor below then catches aux.t.
  QTRY_VOID(validate_no_cross_db_references(select, view_db));
  // The walk enters every subquery itself; each one's FROM is checked as
  // the walk meets it.
  auto visitor = [&](const Expr& e) -> Result<void> {
    if (const auto* x = e.as<Expr::Exists>()) return validate_no_cross_db_references(x->select, view_db);
    if (const auto* x = e.as<Expr::Subquery>()) return validate_no_cross_db_references(x->select, view_db);
    if (const auto* x = e.as<Expr::InSelect>()) return validate_no_cross_db_references(x->rhs, view_db);
    return {};
  };
  return walk_select(select, visitor);
}

std::vector<schema::Column> ViewColumnSchema::flat_columns() const {
  std::vector<schema::Column> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.column);
  return out;
}

ViewColumnSchema extract_view_columns(const ast::Select& select, const schema::Schema& schema) {
  ViewColumnSchema out;
  // A compound takes its columns from the first core; when that is VALUES the result is empty.
  const auto* core = std::get_if<ast::OneSelect::Select>(&select.body.select.v);
  if (!core) return out;
  auto add_table = [&](const ast::SelectTable& t) {
    const auto* plain = std::get_if<ast::SelectTable::Table>(&t.v);
    // Subqueries, table calls and parenthesised joins are not recorded, so a table index counts
    // plain tables, not FROM positions: in FROM (SELECT 1) s, t the table t has index 0.
    if (!plain) return;
    ViewTable vt;
    vt.name = normalize_ident(plain->name.name.value);
    if (plain->name.db_name) vt.db_name = normalize_ident(plain->name.db_name->value);
    if (plain->alias) {
      vt.alias = normalize_ident(plain->alias->name.value);
    } else if (plain->name.alias) {
      vt.alias = normalize_ident(plain->name.alias->value);
    }
    out.tables.push_back(std::move(vt));
  };
  if (core->from) {
    add_table(*core->from->select);
    for (const auto& j : core->from->joins) add_table(*j.table);
  }
  // The first match by name or alias wins, ignoring ASCII case. For FROM t a, t b the qualifier t
  // gives 0 and b gives 1.
  auto table_named = [&](std::string_view q) -> std::optional<size_t> {
    for (size_t i = 0; i < out.tables.size(); ++i) {
      const auto& t = out.tables[i];
      if (quarn_common::eq_ignore_ascii_case(t.name, q) || (t.alias && quarn_common::eq_ignore_ascii_case(*t.alias, q))) return i;
    }
    return std::nullopt;
  };
  // Shared by all stars of the query, so repeated names are told apart: three id columns become
  // id, id:1 and id:2. The stored number is the next suffix. A nameless column is called ?.
  std::unordered_map<std::string, size_t> star_names;
  auto star_name = [&](const std::optional<std::string>& n) {
    std::string name = n.value_or("?");
    auto [it, fresh] = star_names.try_emplace(name, 1);
    if (fresh) return name;
    return name + ":" + std::to_string(it->second++);
  };
  auto add_star_columns = [&](size_t ti) {
    auto table = schema.get_table(out.tables[ti].name);
    // False tells the caller that no column was added, because the schema has no such table or it
    // is a subquery.
    if (!table || table->subquery()) return false;
    for (const auto& src : table->columns()) {
      schema::Column c = schema::Column::new_(star_name(src.name), src.ty_str(), std::nullopt, std::nullopt,
                                              src.type(),
                                              src.declared_collation(), {}, std::nullopt);
      out.columns.push_back(ViewColumn{ti, std::move(c)});
    }
    return true;
  };
  for (const auto& rc : core->columns) {
    if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) {
      ViewColumn vc;
      const Expr& x = *e->expr;
      std::string name;
      if (const auto* id = x.as<Expr::Id>()) {
        if (!out.tables.empty()) vc.table_index = 0;
        name = id->name.value;
      } else if (const auto* q = x.as<Expr::Qualified>()) {
        if (auto ti = table_named(q->table.value)) vc.table_index = *ti;
        name = normalize_ident(q->column.value);
      } else if (const auto* dq = x.as<Expr::DoublyQualified>()) {
        name = normalize_ident(dq->column.value);
      } else {
        name = ast::to_sql(x).value_or(std::string());
      }
      // A written alias replaces the derived name; the implicit kind does not.
      if (e->alias && e->alias->kind != ast::As::Kind::ImplicitColumnName) name = e->alias->name.value;
      // The schema is not consulted for expressions, so a plain column reference is TEXT here too,
      // whereas a star copies the source column's type.
      vc.column = text_column(std::move(name));
      out.columns.push_back(std::move(vc));
    } else if (std::holds_alternative<ast::ResultColumn::Star>(rc.v)) {
      if (out.tables.empty()) {
        // With no plain table to expand, one column named * stands in.
        out.columns.push_back(ViewColumn{ViewColumn::kNoTable, text_column("*")});
        continue;
      }
      for (size_t ti = 0; ti < out.tables.size(); ++ti) add_star_columns(ti);
    } else {
      const auto& ts = std::get<ast::ResultColumn::TableStar>(rc.v);
      std::string q = normalize_ident(ts.name.value);
      auto ti = table_named(q);
      // An unknown qualifier adds nothing; a known table that cannot be expanded gets one column
      // named like t.*.
      if (!ti) continue;
      if (!add_star_columns(*ti)) out.columns.push_back(ViewColumn{ViewColumn::kNoTable, text_column(q + ".*")});
    }
  }
  return out;
}

}  // namespace quarn_core::util
