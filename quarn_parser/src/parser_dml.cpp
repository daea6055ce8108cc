// INSERT (with REPLACE and ON CONFLICT), UPDATE and DELETE.
#include <string>

#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"
#include "quarn_parser/src/parser_tokens.h"
#include "quarn_parser/src/parser_try.h"

namespace quarn_parser::parser {

using error::Error;
using lexer::Token;
using enum token::TokenType;
using TT = token::TokenType;
using ast::Expr;

namespace {
// Both lists only word error reports. The tokens accepted are decided by the branches in
// parse_upsert and read_set, so a new alternative has to be added in both places.
constexpr TT kDoExpected[] = {TK_NOTHING, TK_UPDATE};
constexpr TT kSetExpected[] = {TK_LP, TK_ID, TK_STRING, TK_JOIN_KW, TK_INDEXED, TK_LBRACKET};
}  // namespace

// Without OR nothing is consumed and the optional stays empty, so a plain INSERT or UPDATE stays
// distinct from one that spells out OR ABORT. Once OR is taken, a resolution word must follow.
ParseResult<std::optional<ast::ResolveType>> Parser::parse_or_conflict() {
  if (!PTRY(eat_if(TK_OR))) return std::optional<ast::ResolveType>();
  return std::optional<ast::ResolveType>(PTRY(parse_resolve_type()));
}

// IGNORE and REPLACE are taken here because parse_raise_type, which RAISE() also uses, knows just
// ROLLBACK, ABORT and FAIL.
ParseResult<ast::ResolveType> Parser::parse_resolve_type() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (t->token_type == TK_IGNORE) {
    PTRY(eat());
    return ast::ResolveType::Ignore;
  }
  if (t->token_type == TK_REPLACE) {
    PTRY(eat());
    return ast::ResolveType::Replace;
  }
  return parse_raise_type();
}

// An empty result means that no parenthesis was present and nothing was consumed;
// parse_insert_without_cte relies on this to skip its column count checks.
ParseResult<std::vector<ast::Name>> Parser::parse_nm_list_opt() {
  if (!PTRY(eat_if(TK_LP))) return std::vector<ast::Name>();
  std::vector<ast::Name> names = PTRY(parse_nm_list());
  PTRY(expect(TK_RP));
  return names;
}

ParseResult<std::vector<ast::ResultColumn>> Parser::parse_returning() {
  if (!PTRY(eat_if(TK_RETURNING))) return std::vector<ast::ResultColumn>();
  return parse_select_columns();
}

// The INSERT or REPLACE keyword must still be unread, and any WITH clause already parsed by the
// caller.
ParseResult<ast::Stmt> Parser::parse_insert_without_cte(std::optional<ast::With> with) {
  ast::Stmt::Insert ins;
  ins.with = std::move(with);
  const Token* first = PTRY(eat());
  // REPLACE INTO t is stored just like INSERT OR REPLACE INTO t. It takes no OR clause of its own,
  // so REPLACE OR IGNORE fails at the INTO check.
  if (first->token_type == TK_REPLACE) ins.or_conflict = ast::ResolveType::Replace;
  else ins.or_conflict = PTRY(parse_or_conflict());
  PTRY(expect(TK_INTO));
  ins.tbl_name = PTRY(parse_fullname(true));
  ins.columns = PTRY(parse_nm_list_opt());
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (t->token_type == TK_DEFAULT) {
    // DEFAULT VALUES supplies no values, so t(a, b) DEFAULT VALUES fails with "0 values for 2
    // columns". This form also reads no ON CONFLICT clause, only RETURNING.
    if (!ins.columns.empty())
      return std::unexpected(Error::custom("0 values for " + std::to_string(ins.columns.size()) + " columns"));
    PTRY(eat());
    PTRY(expect(TK_VALUES));
    ins.returning = PTRY(parse_returning());
    ins.body.v = ast::InsertBody::DefaultValues{};
    return ast::Stmt(std::move(ins));
  }
  ast::Select sel = PTRY(parse_select());
  if (!ins.columns.empty()) {
    // The widths are compared only when the select can tell its column count; otherwise the
    // mismatch is let through here. INSERT INTO t(a, b) VALUES (1, 2, 3) fails with "3 values for
    // 2 columns".
    if (auto n = sel.column_count(); n && *n != ins.columns.size())
      return std::unexpected(Error::custom(std::to_string(*n) + " values for " + std::to_string(ins.columns.size()) +
                                           " columns"));
  }
  auto [upsert, returning] = PTRY(parse_upsert());
  ins.returning = std::move(returning);
  ins.body.v = ast::InsertBody::Select{std::move(sel), std::move(upsert)};
  return ast::Stmt(std::move(ins));
}

// Upsert clauses and RETURNING are read together because RETURNING may follow the last clause or
// stand with no clause at all. With neither present, both halves of the pair are empty and nothing
// is consumed.
ParseResult<std::pair<std::optional<ast::Box<ast::Upsert>>, std::vector<ast::ResultColumn>>> Parser::parse_upsert() {
  using Out = std::pair<std::optional<ast::Box<ast::Upsert>>, std::vector<ast::ResultColumn>>;
  const Token* t = PTRY(peek());
  if (t && t->token_type == TK_RETURNING) return Out{std::nullopt, PTRY(parse_returning())};
  if (!t || t->token_type != TK_ON) return Out{};
  // Each clause with a conflict target may be followed by another; the
  // chain is read iteratively so that a long chain needs no deep recursion.
  Out out;
  // Points at the empty slot that the next clause will fill: first the head of the chain, then the
  // next field of the clause just stored.
  std::optional<ast::Box<ast::Upsert>>* link = &out.first;
  while (true) {
    PTRY(eat());  // ON
    PTRY(expect(TK_CONFLICT));
    ast::Upsert u;
    // The WHERE read here belongs to the conflict target; the one after SET below belongs to the
    // update action.
    if (PTRY(eat_if(TK_LP))) {
      ast::UpsertIndex idx;
      idx.targets = PTRY(parse_sort_list());
      PTRY(expect(TK_RP));
      idx.where_clause = PTRY(parse_where());
      u.index = std::move(idx);
    }
    PTRY(expect(TK_DO));
    const Token* d = PTRY(peek());
    if (!d) return std::unexpected(Error::unexpected_eof());
    if (d->token_type == TK_NOTHING) {
      PTRY(eat());
      u.do_clause.v = ast::UpsertDo::Nothing{};
    } else if (d->token_type == TK_UPDATE) {
      PTRY(eat());
      PTRY(expect(TK_SET));
      ast::UpsertDo::Set set;
      set.sets = PTRY(parse_set_list());
      set.where_clause = PTRY(parse_where());
      u.do_clause.v = std::move(set);
    } else {
      return std::unexpected(unexpected(*d, kDoExpected));
    }
    // Read before u is moved into its box on the next line, after which its index can no longer be
    // relied on.
    const bool has_target = u.index.has_value();
    *link = ast::Box<ast::Upsert>(std::move(u));
    // A clause without a target has to be the last one, so no further ON is looked for.
    if (!has_target) {
      out.second = PTRY(parse_returning());
      return out;
    }
    t = PTRY(peek());
    if (t && t->token_type == TK_RETURNING) {
      out.second = PTRY(parse_returning());
      return out;
    }
    if (!t || t->token_type != TK_ON) return out;
    // Taken only after the clause sits in its box, so that the pointer refers to the stored clause
    // and not to the local u, which dies with this iteration.
    link = &(**link)->next;
  }
}

ParseResult<std::vector<ast::Set>> Parser::parse_set_list() {
  std::vector<ast::Set> sets;
  sets.reserve(4);
  // At least one assignment is required. The reference given to read_set stays valid because the
  // vector does not grow until that call has returned.
  do {
    PTRY(read_set(sets.emplace_back()));
  } while (PTRY(eat_if(TK_COMMA)));
  return sets;
}

// Into the list's own entry: a SET term's name is read where it stays.
ParseResult<void> Parser::read_set(ast::Set& set) {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (t->token_type == TK_LP) {
    PTRY(eat());
    // Handles (a, b) = expr, which keeps all names in one entry with a single expression. The
    // number of names is not compared with the number of values here.
    set.col_names = PTRY(parse_nm_list());
    PTRY(expect(TK_RP));
    PTRY(expect(TK_EQ));
    set.expr = PTRY(parse_expr(0));
    return {};
  }
  // A leading "[" opens a bracket-quoted column name. Only a "[" after the name, tested below, is
  // a subscript.
  if (t->token_type != TK_LBRACKET && !sets::kNameSet.contains(t->token_type))
    return std::unexpected(unexpected(*t, kSetExpected));
  ast::Name& name = set.col_names.emplace_back();
  PTRY(read_nm(name));
  if (PTRY(eat_if(TK_LBRACKET))) {
    ExprBox index = PTRY(parse_expr(0));
    PTRY(expect(TK_RBRACKET));
    PTRY(expect(TK_EQ));
    ExprBox value = PTRY(parse_expr(0));
    // a[i] = v assigns a = array_set_element(a, i, v).
    Expr::FunctionCall call;
    call.name = ast::Name::from_bytes("array_set_element");
    // The name is copied, since the entry still needs it as the assigned column.
    call.args.push_back(ExprBox(std::in_place, Expr::Id{name}));
    call.args.push_back(std::move(index));
    call.args.push_back(std::move(value));
    set.expr = ExprBox(std::in_place, std::move(call));
    return {};
  }
  PTRY(expect(TK_EQ));
  set.expr = PTRY(parse_expr(0));
  return {};
}

ParseResult<ast::Stmt> Parser::parse_update() {
  std::optional<ast::With> with = PTRY(parse_with());
  return parse_update_without_cte(std::move(with));
}

// The UPDATE keyword must be the next token; parse_update comes here after reading the optional
// WITH.
ParseResult<ast::Stmt> Parser::parse_update_without_cte(std::optional<ast::With> with) {
  PTRY(eat());  // UPDATE
  ast::Update u;
  u.with = std::move(with);
  u.or_conflict = PTRY(parse_or_conflict());
  u.tbl_name = PTRY(parse_fullname(true));
  u.indexed = PTRY(parse_indexed());
  PTRY(expect(TK_SET));
  u.sets = PTRY(parse_set_list());
  u.from = PTRY(parse_from_clause_opt());
  u.where_clause = PTRY(parse_where());
  u.returning = PTRY(parse_returning());
  // RETURNING is read before ORDER BY and LIMIT, so these clauses are accepted only in that order.
  u.order_by = PTRY(parse_order_by());
  u.limit = PTRY(parse_limit());
  // Checked once both clauses are read, because ORDER BY only makes sense here for choosing which
  // rows a LIMIT keeps. LIMIT alone is accepted.
  if (!u.order_by.empty() && !u.limit) return std::unexpected(Error::custom("ORDER BY without LIMIT on UPDATE"));
  return ParseResult<ast::Stmt>(std::in_place, std::move(u));
}

ParseResult<ast::Stmt> Parser::parse_delete() {
  std::optional<ast::With> with = PTRY(parse_with());
  return parse_delete_without_cte(std::move(with));
}

// Follows the same clause order and the same ORDER BY rule as parse_update_without_cte, with
// DELETE as the next unread token.
ParseResult<ast::Stmt> Parser::parse_delete_without_cte(std::optional<ast::With> with) {
  PTRY(eat());  // DELETE
  PTRY(expect(TK_FROM));
  ast::Stmt::Delete d;
  d.with = std::move(with);
  d.tbl_name = PTRY(parse_fullname(true));
  d.indexed = PTRY(parse_indexed());
  d.where_clause = PTRY(parse_where());
  d.returning = PTRY(parse_returning());
  d.order_by = PTRY(parse_order_by());
  d.limit = PTRY(parse_limit());
  if (!d.order_by.empty() && !d.limit) return std::unexpected(Error::custom("ORDER BY without LIMIT on DELETE"));
  return ParseResult<ast::Stmt>(std::in_place, std::move(d));
}

}  // namespace quarn_parser::parser
