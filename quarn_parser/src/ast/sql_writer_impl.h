#pragma once
// Internal to the SQL text writer: the node writers shared by the
// expression/SELECT and the statement/schema halves.
#include <string>
#include <vector>

#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"

// Ends the calling writer with the first failure.
#define QW(expr)                                   \
  do {                                             \
    if (auto _qw_r = (expr); !_qw_r) return _qw_r; \
  } while (0)

namespace quarn_parser::ast {

class SqlWriter {
 public:
  SqlWriter(TokenStream& s, const ToTokensContext& ctx) : s_(s), ctx_(ctx) {}

  using R = WriteResult<void>;

  // Expressions and queries.
  R expr(const Expr& e, int min_prec = 0);
  // An owned child; an empty one (a tree left half-built) is refused.
  R expr(const Box<Expr>& e, int min_prec = 0) {
    if (!e) return missing("an expression");
    return expr(*e, min_prec);
  }
  // Callers test presence first; an absent one here is a missing child.
  R expr(const OptExpr& e, int min_prec = 0) {
    if (!e) return missing("an expression");
    return expr(*e, min_prec);
  }
  static R missing(std::string_view what) {
    return std::unexpected(WriteError{WriteError::Kind::Unwritable, "the tree lacks " + std::string(what)});
  }
  R select(const Select& sel);
  R one_select(const OneSelect& os);
  R with(const With& w);
  R result_column(const ResultColumn& rc);
  R alias(const std::optional<As>& a);
  R from(const FromClause& f);
  R select_table(const SelectTable& t);
  R select_table(const Box<SelectTable>& t) {
    if (!t) return missing("a table reference");
    return select_table(*t);
  }
  R join_operator(const JoinOperator& op);
  R sorted_column(const SortedColumn& c);
  R indexed_column(const IndexedColumn& c);
  R limit(const Limit& l);
  R window(const Window& w);
  R frame_bound(const FrameBound& b);
  R function_tail(const FunctionTail& t);
  R type(const Type& t);
  R literal(const Literal& l);
  R name(const Name& n) { return s_.value(n.as_ident()); }
  // A name where an expression stands: written in apostrophes it would read
  // back as a string literal, so such a name is written in double quotes.
  R expr_name(const Name& n) {
    if (n.quote != '\'') return name(n);
    return s_.value(Name('"', n.value).as_ident());
  }
  R qualified_name(const QualifiedName& q);
  R indexed(const Indexed& i);
  R resolve_keyword(ResolveType r);
  R binary_operator(Operator op);

  // Statements and schema definitions.
  R stmt(const Stmt& st);
  R create_table_body(const CreateTableBody& b);
  R column_definition(const ColumnDefinition& c);
  R column_constraint(const ColumnConstraint& c);
  R table_constraint(const TableConstraint& c);
  R foreign_key_clause(const ForeignKeyClause& fk);
  R defer_clause(const DeferSubclause& d);
  R trigger_cmd(const TriggerCmd& c);
  R upsert(const Upsert& u);
  R set(const Set& st);
  R insert_head(const std::optional<ResolveType>& or_conflict);
  R type_fields(const std::vector<TypeField>& fields);

  R kw(std::string_view k) { return s_.keyword(k); }
  R p(TokenKind k) { return s_.punct(k); }
  R raw(std::string_view v) { return s_.value(v); }

  template <class T, class F>
  R comma(const std::vector<T>& xs, F&& f) {
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) QW(p(TokenKind::Comma));
      QW(f(xs[i]));
    }
    return {};
  }
  R exprs(const ExprList& xs) {
    return comma(xs, [&](const Box<Expr>& e) { return expr(e); });
  }
  R names(const std::vector<Name>& xs) {
    return comma(xs, [&](const Name& n) { return name(n); });
  }
  R sorted_columns(const std::vector<SortedColumn>& xs) {
    return comma(xs, [&](const SortedColumn& c) { return sorted_column(c); });
  }
  R indexed_columns(const std::vector<IndexedColumn>& xs) {
    return comma(xs, [&](const IndexedColumn& c) { return indexed_column(c); });
  }
  R result_columns(const std::vector<ResultColumn>& xs) {
    return comma(xs, [&](const ResultColumn& c) { return result_column(c); });
  }
  // "k e" where e is present, nothing where it is absent.
  template <class E>
  R clause(std::string_view k, const E& e) {
    if (!e) return {};
    QW(kw(k));
    return expr(e);
  }
  // "(a, b, ...)".
  R paren_names(const std::vector<Name>& xs) {
    QW(p(TokenKind::LP));
    QW(names(xs));
    return p(TokenKind::RP);
  }
  // "OR <resolve type>" where one is given.
  R or_resolve(const std::optional<ResolveType>& r) {
    if (!r) return {};
    QW(kw("OR"));
    return resolve_keyword(*r);
  }

  TokenStream& stream() { return s_; }
  const ToTokensContext& context() const { return ctx_; }

 private:
  TokenStream& s_;
  const ToTokensContext& ctx_;
};

}  // namespace quarn_parser::ast
