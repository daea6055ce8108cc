/*
 * Builds syntax trees for the writer tests from short calls that nest the way the SQL does. Names
 * and literals become expressions, expressions become result columns, and these go through core
 * and query into a Select. Arguments are taken by value and moved into the tree, so a finished
 * tree is independent of the values it was built from. Optional parts default to absent, and
 * clauses without a parameter are set on the result afterwards.
 */
#pragma once
// Short-hand constructors for syntax trees in tests.
#include <string>
#include <string_view>
#include <vector>

#include "quarn_parser/src/ast/stmt.h"

namespace quarn_parser::ast::build {

// Quoted spellings are accepted as well: the tests pass [my name] and expect the writer to quote
// the bare name.
inline Name nm(std::string_view s) { return Name::from_bytes(s); }
inline QualifiedName qn(std::string_view s) { return QualifiedName::single(nm(s)); }
// The whole string becomes one name. A dot in it doesn't make a qualified reference, so id("u.x")
// is a single identifier.
inline Expr id(std::string_view n) { return Expr::Id{nm(n)}; }
inline Expr num(std::string t) { return Expr::numeric(std::move(t)); }
// The text must include its own quotes, with inner ones doubled, as in 'it''s'.
inline Expr str(std::string quoted) { return Expr::string(std::move(quoted)); }
inline Expr bin(Expr l, Operator op, Expr r) { return Expr::binary(std::move(l), op, std::move(r)); }
inline Expr un(UnaryOperator op, Expr e) { return Expr::Unary{op, std::move(e)}; }
inline ExprList list(std::vector<Expr> xs) {
  ExprList out;
  for (auto& x : xs) out.emplace_back(std::move(x));
  return out;
}
inline Expr paren(std::vector<Expr> xs) { return Expr::Parenthesized{list(std::move(xs))}; }
inline Expr call(std::string_view name, std::vector<Expr> args) {
  Expr::FunctionCall f;
  f.name = nm(name);
  f.args = list(std::move(args));
  return f;
}
inline SortedColumn sorted(Expr e, std::optional<SortOrder> o = {}, std::optional<NullsOrder> n = {}) {
  return SortedColumn{std::move(e), o, n};
}
inline ResultColumn rcol(Expr e, std::optional<As> alias = {}) {
  return ResultColumn{ResultColumn::Expr{std::move(e), std::move(alias)}};
}
inline As as_(std::string_view n) { return As{As::Kind::As, nm(n)}; }
inline As elided(std::string_view n) { return As{As::Kind::Elided, nm(n)}; }
// Marks a name that was derived from the expression text and was not written by the user.
inline As implicit(std::string_view n) { return As{As::Kind::ImplicitColumnName, nm(n)}; }
inline SelectTable table(std::string_view n, std::optional<As> alias = {}) {
  return SelectTable{SelectTable::Table{qn(n), std::move(alias), std::nullopt}};
}
inline FromClause from(SelectTable first) { return FromClause{std::move(first), {}}; }
// Changes f in place and returns the same object, so f must be a named FromClause and calls can be
// chained.
inline FromClause& join(FromClause& f, JoinOperator op, SelectTable t, std::optional<JoinConstraint> c = {}) {
  f.joins.push_back(JoinedSelectTable{std::move(op), std::move(t), std::move(c)});
  return f;
}
inline JoinOperator comma_join() { return JoinOperator{JoinOperator::Comma{}}; }
// No value means that no join type was given, which is kept apart from a JoinType built from bits.
inline JoinOperator typed_join(std::optional<uint8_t> bits) {
  return JoinOperator{JoinOperator::TypedJoin{bits ? std::optional<JoinType>(JoinType(*bits)) : std::nullopt}};
}
inline OneSelect core(std::vector<ResultColumn> cols, std::optional<FromClause> f = {}, OptExpr where = {}) {
  OneSelect::Select s;
  s.columns = std::move(cols);
  s.from = std::move(f);
  s.where_clause = std::move(where);
  return OneSelect{std::move(s)};
}
// Only the first core is set. WITH, compound arms, ORDER BY and LIMIT stay empty for the caller to
// fill in.
inline Select query(OneSelect first) {
  Select s;
  s.body.select = std::move(first);
  return s;
}
inline Select select_exprs(std::vector<Expr> cols, std::optional<FromClause> f = {}) {
  std::vector<ResultColumn> rc;
  for (auto& c : cols) rc.push_back(rcol(std::move(c)));
  return query(core(std::move(rc), std::move(f)));
}
// Each inner vector is one row. The row lengths are not compared here, so the caller must keep
// them equal.
inline OneSelect values(std::vector<std::vector<Expr>> rows) {
  OneSelect::Values v;
  for (auto& r : rows) v.rows.push_back(list(std::move(r)));
  return OneSelect{std::move(v)};
}
inline Type type(std::string name) { return Type{std::move(name), std::nullopt, 0}; }
inline ColumnDefinition column(std::string_view n, std::optional<Type> t,
                               std::vector<ColumnConstraint> cs = {}) {
  ColumnDefinition c{nm(n), std::move(t), {}};
  // Wraps each constraint as an unnamed one. A test that needs CONSTRAINT with a name has to add
  // the entry itself.
  for (auto& x : cs) c.constraints.push_back(NamedColumnConstraint{std::nullopt, std::move(x)});
  return c;
}

}  // namespace quarn_parser::ast::build
