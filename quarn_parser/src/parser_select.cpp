// SELECT, FROM and joins, ORDER BY and LIMIT, and window definitions.
#include <string>

#include "quarn_common/ascii_case.h"
#include "quarn_common/debug_quote.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"
#include "quarn_parser/src/parser_tokens.h"
#include "quarn_parser/src/parser_try.h"

namespace quarn_parser::parser {

using error::Error;
using lexer::Token;
using enum token::TokenType;
using quarn_common::eq_ignore_ascii_case;
using ast::Expr;
using TT = token::TokenType;

namespace {

// These lists only feed the error built by unexpected(). What is accepted is decided by the tests
// in the parsing methods, so a change there needs the matching list changed by hand.
constexpr TT kWithStmtExpected[] = {TK_SELECT, TK_VALUES, TK_UPDATE, TK_DELETE, TK_INSERT, TK_REPLACE};
constexpr TT kOneSelectExpected[] = {TK_SELECT, TK_VALUES};
constexpr TT kFromItemExpected[] = {TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_LP, TK_LBRACKET};
constexpr TT kJoinWordExpected[] = {TK_JOIN, TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW};
constexpr TT kNullsExpected[] = {TK_FIRST, TK_LAST};
constexpr TT kBoundExpected[] = {TK_PRECEDING, TK_FOLLOWING};
constexpr TT kExcludeExpected[] = {TK_NO, TK_CURRENT, TK_GROUP, TK_TIES};

// A word in double quotes with ", \ and control characters escaped.
std::string debug_quoted(std::string_view bytes) { return quarn_common::debug_quote(lexer::to_utf8(bytes)); }

// Length of the Unicode white space character at the start (or end) of s, or 0.
size_t unicode_space_prefix(std::string_view s) {
  // The result is a count of bytes, not characters: 1 for ASCII white space, 2 or 3 for the
  // encoded forms below. Callers pass it straight to remove_prefix or remove_suffix.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if ((c >= 9 && c <= 13) || c == 32) return 1;
  // The two-byte forms are U+0085 and U+00A0.
  if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    unsigned char b = static_cast<unsigned char>(s[1]), d = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;                               // U+1680
    if (c == 0xE2 && b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF))
      return 3;                                                                       // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;                               // U+205F
    if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;                               // U+3000
  }
  return 0;
}

// Finds trailing white space by testing tails of one, two and three bytes. The match must span the
// whole tail: for text ending in E2 80 89 the tails 89 and 80 89 fail and the third gives 3, while
// a tail like " x" has a one-byte prefix and does not count.
size_t unicode_space_suffix(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (unicode_space_prefix(tail) == len) return len;
  }
  return 0;
}

// Most column texts are ASCII: those are valid without building the
// replaced copy the general check compares against.
bool valid_utf8(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
  return ascii || lexer::to_utf8(s) == s;
}

}  // namespace

// Maps one join word to its flags. LEFT, RIGHT and FULL bring OUTER with them, so writing OUTER as
// well changes nothing; CROSS implies INNER. A word outside this list is an error even when the
// tokens allowed it.
ParseResult<ast::JoinType> join_type_from_bytes(std::string_view w) {
  using J = ast::JoinType;
  if (quarn_common::eq_ignore_ascii_case(w, "cross")) return J(J::INNER | J::CROSS);
  if (quarn_common::eq_ignore_ascii_case(w, "full")) return J(J::LEFT | J::RIGHT | J::OUTER);
  if (quarn_common::eq_ignore_ascii_case(w, "inner")) return J(J::INNER);
  if (quarn_common::eq_ignore_ascii_case(w, "left")) return J(J::LEFT | J::OUTER);
  if (quarn_common::eq_ignore_ascii_case(w, "natural")) return J(J::NATURAL);
  if (quarn_common::eq_ignore_ascii_case(w, "outer")) return J(J::OUTER);
  if (quarn_common::eq_ignore_ascii_case(w, "right")) return J(J::RIGHT | J::OUTER);
  return std::unexpected(Error::custom("unsupported JOIN type: " + debug_quoted(w)));
}

// ---- WITH and the query ----

ParseResult<ast::Stmt> Parser::parse_with_stmt() {
  // parse_with returns an empty optional when there is no WITH, so the clause is handed on to
  // whichever statement follows without a separate case.
  std::optional<ast::With> with = PTRY(parse_with());
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  switch (t->token_type) {
    case TK_SELECT:
    case TK_VALUES: return ast::Stmt(PTRY(parse_select_without_cte(std::move(with))));
    case TK_INSERT:
    case TK_REPLACE: return parse_insert_without_cte(std::move(with));
    case TK_UPDATE: return parse_update_without_cte(std::move(with));
    case TK_DELETE: return parse_delete_without_cte(std::move(with));
    default: return std::unexpected(unexpected(*t, kWithStmtExpected));
  }
}

// Bounds the recursion of nested queries. The limit is tested before the counter goes up, so the
// counter never passes kMaxQueryNesting and a refused query leaves it unchanged. The caller must
// hold the returned guard, which has the counter's address, while it parses the nested part.
ParseResult<Parser::NestingGuard> Parser::enter_query() {
  if (query_nesting_ >= kMaxQueryNesting)
    return std::unexpected(Error::parse_error("Query nesting is too deep (maximum depth " +
                                              std::to_string(kMaxQueryNesting) + ")"));
  ++query_nesting_;
  return NestingGuard(&query_nesting_);
}

// Entry point for nested queries such as CTE bodies and subqueries in FROM. It counts one nesting
// level, which parse_select_without_cte does not do by itself.
ParseResult<ast::Select> Parser::parse_select() {
  NestingGuard guard = PTRY(enter_query());
  std::optional<ast::With> with = PTRY(parse_with());
  return parse_select_without_cte(std::move(with));
}

ParseResult<std::optional<ast::With>> Parser::parse_with() {
  if (!PTRY(eat_if(TK_WITH))) return std::optional<ast::With>();
  if (!PTRY(peek())) return std::unexpected(Error::unexpected_eof());
  ast::With with;
  with.recursive = PTRY(eat_if(TK_RECURSIVE));
  with.ctes.push_back(PTRY(parse_common_table_expr()));
  while (PTRY(eat_if(TK_COMMA))) {
    ast::CommonTableExpr cte = PTRY(parse_common_table_expr());
    // Names are compared without regard to case, so "WITH a AS (...), A AS (...)" is refused. The
    // test runs before the new entry is appended; otherwise it would match itself.
    for (const auto& prev : with.ctes) {
      if (quarn_common::eq_ignore_ascii_case(prev.tbl_name.value, cte.tbl_name.value))
        return std::unexpected(Error::custom("duplicate WITH table name: " + cte.tbl_name.as_ident()));
    }
    with.ctes.push_back(std::move(cte));
  }
  return std::optional<ast::With>(std::move(with));
}

ParseResult<ast::CommonTableExpr> Parser::parse_common_table_expr() {
  ast::CommonTableExpr cte;
  cte.tbl_name = PTRY(parse_nm());
  cte.columns = PTRY(parse_eid_list(false));
  PTRY(expect(TK_AS));
  if (!PTRY(peek())) return std::unexpected(Error::unexpected_eof());
  // MATERIALIZED and NOT MATERIALIZED set the hint explicitly. With neither, the field keeps its
  // constructed value, so an absent hint is not turned into Yes or No here.
  if (PTRY(eat_if(TK_MATERIALIZED))) {
    cte.materialized = ast::Materialized::Yes;
  } else if (PTRY(eat_if(TK_NOT))) {
    PTRY(expect(TK_MATERIALIZED));
    cte.materialized = ast::Materialized::No;
  }
  PTRY(expect(TK_LP));
  cte.select = PTRY(parse_select());
  PTRY(expect(TK_RP));
  return cte;
}

ParseResult<ast::Select> Parser::parse_select_without_cte(std::optional<ast::With> with) {
  // The result is built in place and filled through a reference, so a finished query need not be
  // moved out of a local. On failure the error replaces the half-filled object. The other parse_
  // wrappers around a read_ method work the same way.
  ParseResult<ast::Select> out(std::in_place);
  if (auto r = read_select(std::move(with), *out); !r) out = std::unexpected(std::move(r).error());
  return out;
}

// Reads a first SELECT or VALUES, then any number of compound operators each followed by another
// one. The list is flat and in source order: "SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3" gives
// compounds UnionAll with 2 and Except with 3.
ParseResult<void> Parser::read_select(std::optional<ast::With> with, ast::Select& sel) {
  sel.with = std::move(with);
  PTRY(read_one_select(sel.body.select));
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) break;
    ast::CompoundOperator op;
    if (t->token_type == TK_UNION) {
      PTRY(eat());
      if (!PTRY(peek())) return std::unexpected(Error::unexpected_eof());
      op = PTRY(eat_if(TK_ALL)) ? ast::CompoundOperator::UnionAll : ast::CompoundOperator::Union;
    } else if (t->token_type == TK_EXCEPT) {
      PTRY(eat());
      op = ast::CompoundOperator::Except;
    } else if (t->token_type == TK_INTERSECT) {
      PTRY(eat());
      op = ast::CompoundOperator::Intersect;
    } else {
      break;
    }
    // The entry is created first and then filled through the reference. That holds because nested
    // queries write to their own Select, so this vector does not grow in the meantime.
    ast::CompoundSelect& cs = sel.body.compounds.emplace_back();
    cs.op = op;
    PTRY(read_one_select(cs.select));
  }
  // Read only after the last compound member, so ORDER BY and LIMIT belong to the whole compound
  // and not to its final SELECT.
  sel.order_by = PTRY(parse_order_by());
  sel.limit = PTRY(parse_limit());
  return {};
}

ParseResult<ast::OneSelect> Parser::parse_one_select() {
  ParseResult<ast::OneSelect> out(std::in_place);
  if (auto r = read_one_select(*out); !r) out = std::unexpected(std::move(r).error());
  return out;
}

ParseResult<void> Parser::read_one_select(ast::OneSelect& out) {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (t->token_type == TK_SELECT) {
    PTRY(eat());
    // Reuses the Select alternative if the variant already holds it and switches to it otherwise.
    // The clauses are then read in the fixed order of the grammar, each helper leaving its field
    // empty when its keyword is absent.
    auto* core = std::get_if<ast::OneSelect::Select>(&out.v);
    if (!core) core = &out.v.emplace<ast::OneSelect::Select>();
    core->distinctness = PTRY(parse_distinct());
    PTRY(read_select_columns(core->columns));
    if (PTRY(eat_if(TK_FROM))) PTRY(read_from_clause(core->from.emplace()));
    core->where_clause = PTRY(parse_where());
    core->group_by = PTRY(parse_group_by());
    core->window_clause = PTRY(parse_window_clause());
    return {};
  }
  if (t->token_type != TK_VALUES) return std::unexpected(unexpected(*t, kOneSelectExpected));
  PTRY(eat());
  auto& values = out.v.emplace<ast::OneSelect::Values>();
  do {
    PTRY(expect(TK_LP));
    ExprList row = PTRY(parse_nexpr_list());
    // Each row is measured against the first one, so "VALUES (1, 2), (3)" fails at the second row
    // with 1 term against 2.
    if (!values.rows.empty() && row.size() != values.rows.front().size())
      return std::unexpected(Error::custom("all VALUES must have the same number of terms"));
    PTRY(expect(TK_RP));
    values.rows.push_back(std::move(row));
  } while (PTRY(eat_if(TK_COMMA)));
  return {};
}

// An explicit ALL is kept apart from saying nothing, although neither asks for duplicates to be
// removed.
ParseResult<std::optional<ast::Distinctness>> Parser::parse_distinct() {
  if (PTRY(eat_if(TK_DISTINCT))) return std::optional(ast::Distinctness::Distinct);
  if (PTRY(eat_if(TK_ALL))) return std::optional(ast::Distinctness::All);
  return std::optional<ast::Distinctness>();
}

ParseResult<std::vector<ast::ResultColumn>> Parser::parse_select_columns() {
  ParseResult<std::vector<ast::ResultColumn>> out(std::in_place);
  if (auto r = read_select_columns(*out); !r) out = std::unexpected(std::move(r).error());
  return out;
}

ParseResult<void> Parser::read_select_columns(std::vector<ast::ResultColumn>& cols) {
  cols.reserve(4);
  do {
    PTRY(read_select_column(cols));
  } while (PTRY(eat_if(TK_COMMA)));
  return {};
}

// Looks ahead in the raw input, without reading tokens, to see whether ". *" follows the name. The
// name must be the peeked token, so that the lexer's offset lies just after it. For "t . *" the
// answer is Yes, for "a.b" and "a + b" it is No, and for a comment after the name it is Unsure,
// which sends the caller to the real tokens.
Parser::Follows Parser::dot_star_follows() const {
  const std::string_view in = lexer_.input();
  size_t i = lexer_.offset();
  // Spaces are stepped over as the lexer steps over them; a comment, any
  // other white space or an end of input leaves it to the tokens.
  const auto skip = [&] {
    while (i < in.size() && (in[i] == ' ' || in[i] == '\n' || in[i] == '\t' || in[i] == '\r' || in[i] == '\f')) ++i;
  };
  const auto plain = [&](char want) {
    // Unsure is the answer that never misleads: the caller then checks with tokens. It covers the
    // end of input, control and non-ASCII bytes, and the slash or minus that may open a comment.
    // Other bytes that differ from the wanted one settle the matter as No.
    if (i >= in.size()) return Follows::Unsure;
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == static_cast<unsigned char>(want)) return Follows::Yes;
    return c <= ' ' || c >= 0x80 || c == '/' || c == '-' ? Follows::Unsure : Follows::No;
  };
  skip();
  if (const Follows dot = plain('.'); dot != Follows::Yes) return dot;
  // A dot before a digit starts a number, no dot token.
  if (i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '9') return Follows::No;
  ++i;
  skip();
  return plain('*');
}

// Appends one result column: a star, a name with a star, or an expression with its alias. On an
// error an incomplete entry may remain in cols, so a caller must drop the whole list.
ParseResult<void> Parser::read_select_column(std::vector<ast::ResultColumn>& cols) {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (t->token_type == TK_STAR) {
    PTRY(eat());
    cols.push_back(ast::ResultColumn{ast::ResultColumn::Star{}});
    return {};
  }
  if (starts_name(t->token_type)) {
    // Try name.* and leave no trace when it is something else. Errors met
    // on the way are dropped, so the common case builds none; the name is
    // built only once the tokens after it are `. *`.
    const SavedState saved = save();
    // A bracket-quoted name is several tokens: it takes the full try.
    bool table_star = t->token_type == TK_LBRACKET;
    if (!table_star) {
      switch (dot_star_follows()) {
        case Follows::Yes: table_star = true; break;
        case Follows::No: break;
        case Follows::Unsure:
          // Clearing peeked_ drops the current token so that the next peek reads a new one.
          // Whatever is found, the saved state is restored afterwards, because the name itself
          // still has to be parsed.
          peeked_ = false;
          if (auto dot = peek(); dot && *dot && (*dot)->token_type == TK_DOT) {
            peeked_ = false;
            auto star = peek();
            table_star = star && *star && (*star)->token_type == TK_STAR;
          }
          restore(saved);
          break;
      }
    }
    if (table_star) {
      // Here the name is really consumed, and the dot and star are checked again as tokens. This
      // matters for a bracket-quoted name, which came here without any look ahead.
      if (auto n = parse_nm()) {
        auto dot = peek();
        if (dot && *dot && (*dot)->token_type == TK_DOT) {
          peeked_ = false;
          auto star = peek();
          if (star && *star && (*star)->token_type == TK_STAR) {
            peeked_ = false;
            cols.push_back(ast::ResultColumn{ast::ResultColumn::TableStar{std::move(*n)}});
            return {};
          }
        }
      }
      // The full try did not end in a star, so the parser goes back to the name and reads the
      // column as an expression.
      restore(saved);
    }
    // Makes sure a token is peeked again after a restore, since the start offset taken next must
    // belong to the column's first token.
    PTRY(peek());
  }
  const size_t start = offset();
  ast::ResultColumn& col = cols.emplace_back();
  auto* ex = std::get_if<ast::ResultColumn::Expr>(&col.v);
  if (!ex) ex = &col.v.emplace<ast::ResultColumn::Expr>();
  ex->expr = PTRY(parse_expr(0));
  PTRY(peek());
  // Taken before the alias is read, with the token after the expression peeked, so the text
  // between the two offsets covers the expression alone.
  const size_t end = offset();
  PTRY(read_as(ex->alias));
  // A column without an alias is named after its own source text: "SELECT a + 1 , b" names the
  // first column "a + 1" once the space at both ends is trimmed. Text that is not valid UTF-8, or
  // empty after trimming, gets no name.
  if (!ex->alias) {
    std::string_view text = lexer_.input().substr(start, end > start ? end - start : 0);
    if (valid_utf8(text)) {
      while (size_t n = unicode_space_prefix(text)) text.remove_prefix(n);
      while (size_t n = unicode_space_suffix(text)) text.remove_suffix(n);
      if (!text.empty()) {
        ast::As& alias = ex->alias.emplace();
        alias.kind = ast::As::Kind::ImplicitColumnName;
        alias.name.value.assign(text);
      }
    }
  }
  return {};
}

ParseResult<std::optional<ast::As>> Parser::parse_as() {
  ParseResult<std::optional<ast::As>> out(std::in_place);
  if (auto r = read_as(*out); !r) out = std::unexpected(std::move(r).error());
  return out;
}

// After AS a name is mandatory. Without AS only tokens that can stand as a bare alias are taken,
// and others leave out empty and unread. Widening this set to join words would turn LEFT in "a
// LEFT JOIN b" into an alias for a.
ParseResult<void> Parser::read_as(std::optional<ast::As>& out) {
  const Token* t = PTRY(peek());
  if (!t) return {};
  ast::As::Kind kind;
  if (t->token_type == TK_AS) {
    PTRY(eat());
    kind = ast::As::Kind::As;
  } else if (t->token_type == TK_ID || t->token_type == TK_STRING || t->token_type == TK_LBRACKET ||
             sets::kIdKeywords.contains(t->token_type)) {
    kind = ast::As::Kind::Elided;
  } else {
    return {};
  }
  ast::As& alias = out.emplace();
  alias.kind = kind;
  return read_nm(alias.name);
}

ParseResult<std::optional<ExprBox>> Parser::parse_where() {
  if (!PTRY(eat_if(TK_WHERE))) return std::optional<ExprBox>();
  return std::optional<ExprBox>(PTRY(parse_expr(0)));
}

// HAVING is accepted without GROUP BY: the result then has an empty expression list and a having
// expression. next_is only looks at the word, so the shared line below can consume it in both
// cases.
ParseResult<std::optional<ast::GroupBy>> Parser::parse_group_by() {
  ast::GroupBy gb;
  if (PTRY(eat_if(TK_GROUP))) {
    PTRY(expect(TK_BY));
    gb.exprs = PTRY(parse_nexpr_list());
  } else if (!PTRY(next_is(TK_HAVING))) {
    return std::optional<ast::GroupBy>();
  }
  if (PTRY(eat_if(TK_HAVING))) gb.having = PTRY(parse_expr(0));
  if (!gb.having && gb.exprs.empty()) return std::optional<ast::GroupBy>();
  return std::optional<ast::GroupBy>(std::move(gb));
}

ParseResult<std::vector<ast::WindowDef>> Parser::parse_window_clause() {
  std::vector<ast::WindowDef> defs;
  if (!PTRY(eat_if(TK_WINDOW))) return defs;
  do {
    defs.push_back(PTRY(parse_window_defn()));
  } while (PTRY(eat_if(TK_COMMA)));
  return defs;
}

// ---- FROM ----

ParseResult<std::optional<ast::FromClause>> Parser::parse_from_clause_opt() {
  ParseResult<std::optional<ast::FromClause>> out(std::in_place);
  auto r = [&]() -> ParseResult<void> {
    if (!PTRY(eat_if(TK_FROM))) return {};
    return read_from_clause(out->emplace());
  }();
  if (!r) out = std::unexpected(std::move(r).error());
  return out;
}

// Reads one item of a FROM clause: a table, a table-valued call, a subquery or a parenthesised
// join. The constraint pointer is null for the first table, which has nothing to join to, so an ON
// or USING after it is left unread.
ParseResult<void> Parser::read_table_item(ast::SelectTable& item, std::optional<ast::JoinConstraint>* constraint) {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (starts_name(t->token_type)) {
    auto* table = std::get_if<ast::SelectTable::Table>(&item.v);
    if (!table) table = &item.v.emplace<ast::SelectTable::Table>();
    PTRY(read_fullname(table->name, false));
    const Token* n = PTRY(peek());
    // At the end of input there is no alias, index hint or constraint to look for, so the bare
    // table name is complete and the constraint keeps its empty value.
    if (!n) return {};
    if (n->token_type == TK_LP) {
      PTRY(eat());
      // What looked like a table turns out to be a function call. The name is moved into a
      // separate object first, because assigning item.v destroys the Table alternative that table
      // points into.
      ast::SelectTable::TableCall call;
      call.name = std::move(table->name);
      call.args = PTRY(parse_expr_list());
      PTRY(expect(TK_RP));
      PTRY(read_as(call.alias));
      item.v = std::move(call);
    } else {
      PTRY(read_as(table->alias));
      table->indexed = PTRY(parse_indexed());
    }
  } else if (t->token_type == TK_LP) {
    PTRY(eat());
    const Token* n = PTRY(peek());
    if (!n) return std::unexpected(Error::unexpected_eof());
    if (n->token_type == TK_WITH || n->token_type == TK_SELECT || n->token_type == TK_VALUES) {
      auto& sub = item.v.emplace<ast::SelectTable::Select>();
      sub.select = PTRY(parse_select());
      PTRY(expect(TK_RP));
      PTRY(read_as(sub.alias));
    } else {
      // A parenthesised join recurses through read_from_clause, which does not count nesting, so
      // the level is taken here. The subquery branch above leaves that to parse_select; counting
      // in both would charge it twice.
      NestingGuard guard = PTRY(enter_query());
      auto& sub = item.v.emplace<ast::SelectTable::Sub>();
      PTRY(read_from_clause(sub.from));
      PTRY(expect(TK_RP));
      PTRY(read_as(sub.alias));
    }
  } else {
    return std::unexpected(unexpected(*t, kFromItemExpected));
  }
  if (constraint) *constraint = PTRY(parse_on_using());
  return {};
}

ParseResult<ast::FromClause> Parser::parse_from_clause() {
  ParseResult<ast::FromClause> out(std::in_place);
  if (auto r = read_from_clause(*out); !r) out = std::unexpected(std::move(r).error());
  return out;
}

ParseResult<void> Parser::read_from_clause(ast::FromClause& from) {
  from.select = ast::Box<ast::SelectTable>(std::in_place);
  PTRY(read_table_item(*from.select, nullptr));
  return read_joined_tables(from.joins);
}

// Reads one to three words before JOIN, as in "NATURAL LEFT OUTER JOIN", and merges them into one
// set of flags. The caller has peeked the first word but not consumed it.
ParseResult<ast::JoinType> Parser::parse_join_words() {
  // These views are kept while more tokens are read, so token values must point at text that
  // outlives tok_, not into the token itself.
  std::string_view words[3];
  int count = 1;
  words[0] = PTRY(eat())->value;
  auto word_or_join = [&]() -> ParseResult<bool> {  // true when JOIN was read
    const Token* t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    if (t->token_type != TK_JOIN && !sets::kNameSet.contains(t->token_type))
      return std::unexpected(unexpected(*t, kJoinWordExpected));
    PTRY(eat());
    return t->token_type == TK_JOIN;
  };
  if (!PTRY(word_or_join())) {
    // tok_ still holds the word that word_or_join has just eaten.
    words[count++] = tok_.value;
    if (!PTRY(word_or_join())) {
      words[count++] = tok_.value;
      PTRY(expect(TK_JOIN));
    }
  }
  ast::JoinType flags;
  for (int i = 0; i < count; ++i) flags |= PTRY(join_type_from_bytes(words[i]));
  using J = ast::JoinType;
  // Two mixes are refused: INNER together with OUTER, and OUTER without a side. "INNER LEFT JOIN"
  // fails by the first rule because LEFT brings OUTER along, and "NATURAL OUTER JOIN" fails by the
  // second.
  if (flags.contains(J::INNER | J::OUTER) || (flags.contains(J::OUTER) && !flags.intersects(J(J::LEFT | J::RIGHT)))) {
    std::string msg = "unsupported JOIN type:";
    // The message shows three quoted words at all times, padded with empty ones: for "OUTER JOIN"
    // it ends in "OUTER" "" "".
    for (int i = 0; i < 3; ++i) msg += " " + (i < count ? debug_quoted(words[i]) : std::string("\"\""));
    return std::unexpected(Error::custom(std::move(msg)));
  }
  return flags;
}

ParseResult<std::vector<ast::JoinedSelectTable>> Parser::parse_joined_tables() {
  ParseResult<std::vector<ast::JoinedSelectTable>> out(std::in_place);
  if (auto r = read_joined_tables(*out); !r) out = std::unexpected(std::move(r).error());
  return out;
}

// Collects joins in source order until a token that is neither a comma, JOIN nor a join word; that
// token stays unread. A plain JOIN is stored as a TypedJoin without a type, distinct from an
// explicit INNER.
ParseResult<void> Parser::read_joined_tables(std::vector<ast::JoinedSelectTable>& joins) {
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) break;
    ast::JoinOperator op;
    if (t->token_type == TK_COMMA) {
      PTRY(eat());
      op.v = ast::JoinOperator::Comma{};
    } else if (t->token_type == TK_JOIN) {
      PTRY(eat());
      op.v = ast::JoinOperator::TypedJoin{std::nullopt};
    } else if (t->token_type == TK_JOIN_KW) {
      op.v = ast::JoinOperator::TypedJoin{PTRY(parse_join_words())};
    } else {
      break;
    }
    ast::JoinedSelectTable& j = joins.emplace_back();
    j.op = op;
    j.table = ast::Box<ast::SelectTable>(std::in_place);
    // The constraint is read for each kind of join, the comma included, so an ON after "a, b" is
    // attached to b.
    PTRY(read_table_item(*j.table, &j.constraint));
  }
  return {};
}

ParseResult<std::optional<ast::JoinConstraint>> Parser::parse_on_using() {
  if (PTRY(eat_if(TK_ON)))
    return std::optional(ast::JoinConstraint{ast::JoinConstraint::On{PTRY(parse_expr(0))}});
  if (PTRY(eat_if(TK_USING))) {
    PTRY(expect(TK_LP));
    std::vector<ast::Name> names = PTRY(parse_nm_list());
    PTRY(expect(TK_RP));
    return std::optional(ast::JoinConstraint{ast::JoinConstraint::Using{std::move(names)}});
  }
  return std::optional<ast::JoinConstraint>();
}

// Three outcomes are kept apart: a named index, NOT INDEXED, and no hint at all. Once NOT is
// eaten, INDEXED must follow, so a NOT with another meaning may not come directly after a table
// item.
ParseResult<std::optional<ast::Indexed>> Parser::parse_indexed() {
  if (PTRY(eat_if(TK_INDEXED))) {
    PTRY(expect(TK_BY));
    return std::optional(ast::Indexed{ast::Indexed::IndexedBy{PTRY(parse_nm())}});
  }
  if (PTRY(eat_if(TK_NOT))) {
    PTRY(expect(TK_INDEXED));
    return std::optional(ast::Indexed{ast::Indexed::NotIndexed{}});
  }
  return std::optional<ast::Indexed>();
}

// ---- ORDER BY and LIMIT ----

ParseResult<std::vector<ast::SortedColumn>> Parser::parse_order_by() {
  if (!PTRY(eat_if(TK_ORDER))) return std::vector<ast::SortedColumn>();
  PTRY(expect(TK_BY));
  return parse_sort_list();
}

ParseResult<std::vector<ast::SortedColumn>> Parser::parse_sort_list() {
  std::vector<ast::SortedColumn> list;
  // expr_height_ holds the height of what was parsed last, so each sort term overwrites it. The
  // maximum is gathered here and written back for the whole list: heights 2, 5 and 3 leave 5.
  uint64_t h = 0;
  do {
    list.push_back(PTRY(parse_sorted_column()));
    h = std::max(h, expr_height_);
  } while (PTRY(eat_if(TK_COMMA)));
  expr_height_ = h;
  return list;
}

ParseResult<ast::SortedColumn> Parser::parse_sorted_column() {
  ast::SortedColumn sc;
  sc.expr = PTRY(parse_expr(0));
  const uint64_t h = expr_height_;
  sc.order = PTRY(parse_sort_order());
  if (PTRY(eat_if(TK_NULLS))) {
    const Token* t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    if (t->token_type == TK_FIRST) sc.nulls = ast::NullsOrder::First;
    else if (t->token_type == TK_LAST) sc.nulls = ast::NullsOrder::Last;
    else return std::unexpected(unexpected(*t, kNullsExpected));
    PTRY(eat());
  }
  expr_height_ = h;
  return sc;
}

ParseResult<std::optional<ast::SortOrder>> Parser::parse_sort_order() {
  if (PTRY(eat_if(TK_ASC))) return std::optional(ast::SortOrder::Asc);
  if (PTRY(eat_if(TK_DESC))) return std::optional(ast::SortOrder::Desc);
  return std::optional<ast::SortOrder>();
}

// The two spellings put their operands in opposite order. "LIMIT 10 OFFSET 5" and "LIMIT 5, 10"
// both give expr 10 and offset 5, which is why the first expression is held back until the next
// token is known.
ParseResult<std::optional<ast::Limit>> Parser::parse_limit() {
  if (!PTRY(eat_if(TK_LIMIT))) return std::optional<ast::Limit>();
  ast::Limit lim;
  ExprBox first = PTRY(parse_expr(0));
  if (PTRY(eat_if(TK_OFFSET))) {
    lim.expr = std::move(first);
    lim.offset = PTRY(parse_expr(0));
  } else if (PTRY(eat_if(TK_COMMA))) {
    lim.expr = PTRY(parse_expr(0));
    lim.offset = std::move(first);
  } else {
    lim.expr = std::move(first);
  }
  return std::optional<ast::Limit>(std::move(lim));
}

// ---- windows ----

ParseResult<ast::WindowDef> Parser::parse_window_defn() {
  ast::WindowDef def;
  def.name = PTRY(parse_nm());
  PTRY(expect(TK_AS));
  PTRY(expect(TK_LP));
  def.window = PTRY(parse_window());
  PTRY(expect(TK_RP));
  return def;
}

// Reads the inside of a window's parentheses, each part optional: a base window name, PARTITION
// BY, ORDER BY and a frame. On return expr_height_ is the largest height among its expressions, or
// 0 if it has none.
ParseResult<ast::Window> Parser::parse_window() {
  ast::Window w;
  const Token* t = PTRY(peek());
  if (t) {
    switch (t->token_type) {
      // These words open a clause of the window itself. They are ruled out before the name test so
      // that none of them can be taken as the name of a base window.
      case TK_PARTITION: case TK_ORDER: case TK_RANGE: case TK_GROUPS: case TK_ROWS: break;
      default:
        if (sets::kNameSet.contains(t->token_type)) w.base = PTRY(parse_nm());
    }
  }
  uint64_t lists_h = 0;
  if (PTRY(eat_if(TK_PARTITION))) {
    PTRY(expect(TK_BY));
    w.partition_by = PTRY(parse_nexpr_list());
    lists_h = expr_height_;
  }
  w.order_by = PTRY(parse_order_by());
  // parse_order_by does not touch expr_height_ when there is no ORDER BY, so the value may then be
  // left over from an earlier expression and must not be counted.
  if (!w.order_by.empty()) lists_h = std::max(lists_h, expr_height_);
  uint64_t frame_h = 0;
  expr_height_ = 0;
  t = PTRY(peek());
  if (t && (t->token_type == TK_GROUPS || t->token_type == TK_RANGE || t->token_type == TK_ROWS)) {
    ast::FrameClause frame;
    frame.mode = t->token_type == TK_GROUPS ? ast::FrameMode::Groups
                 : t->token_type == TK_RANGE ? ast::FrameMode::Range
                                             : ast::FrameMode::Rows;
    PTRY(eat());
    if (!PTRY(peek())) return std::unexpected(Error::unexpected_eof());
    // Without BETWEEN only the start bound is read and frame.end stays unset.
    const bool between = PTRY(eat_if(TK_BETWEEN));
    // Reads one end of the frame. is_start matters only for UNBOUNDED, which must be PRECEDING at
    // the start and FOLLOWING at the end; an expression may take either direction at both ends.
    // The order of the two bounds is not compared.
    auto bound = [&](bool is_start) -> ParseResult<ast::FrameBound> {
      const Token* b = PTRY(peek());
      if (!b) return std::unexpected(Error::unexpected_eof());
      if (b->token_type == TK_CURRENT) {
        PTRY(eat());
        PTRY(expect(TK_ROW));
        return ast::FrameBound{ast::FrameBound::CurrentRow{}};
      }
      if (b->token_type == TK_UNBOUNDED) {
        PTRY(eat());
        if (is_start) {
          PTRY(expect(TK_PRECEDING));
          return ast::FrameBound{ast::FrameBound::UnboundedPreceding{}};
        }
        PTRY(expect(TK_FOLLOWING));
        return ast::FrameBound{ast::FrameBound::UnboundedFollowing{}};
      }
      ExprBox e = PTRY(parse_expr(0));
      // Both bounds may hold an expression, and the second would overwrite the height of the
      // first, so the larger is kept.
      frame_h = std::max(frame_h, expr_height_);
      const Token* d = PTRY(peek());
      if (!d) return std::unexpected(Error::unexpected_eof());
      if (d->token_type == TK_PRECEDING) {
        PTRY(eat());
        return ast::FrameBound{ast::FrameBound::Preceding{std::move(e)}};
      }
      if (d->token_type == TK_FOLLOWING) {
        PTRY(eat());
        return ast::FrameBound{ast::FrameBound::Following{std::move(e)}};
      }
      return std::unexpected(unexpected(*d, kBoundExpected));
    };
    frame.start = PTRY(bound(true));
    if (between) {
      // In "BETWEEN 2 PRECEDING AND CURRENT ROW" the first bound is closed by PRECEDING, so the
      // AND met here joins the two bounds and is not an operator inside an expression.
      PTRY(expect(TK_AND));
      frame.end = PTRY(bound(false));
    }
    if (PTRY(eat_if(TK_EXCLUDE))) {
      const Token* x = PTRY(peek());
      if (!x) return std::unexpected(Error::unexpected_eof());
      // NO and CURRENT need a second word, while GROUP and TIES stand alone. Without EXCLUDE the
      // field keeps its constructed value, apart from an explicit NO OTHERS.
      switch (x->token_type) {
        case TK_NO:
          PTRY(eat());
          PTRY(expect(TK_OTHERS));
          frame.exclude = ast::FrameExclude::NoOthers;
          break;
        case TK_CURRENT:
          PTRY(eat());
          PTRY(expect(TK_ROW));
          frame.exclude = ast::FrameExclude::CurrentRow;
          break;
        case TK_GROUP:
          PTRY(eat());
          frame.exclude = ast::FrameExclude::Group;
          break;
        case TK_TIES:
          PTRY(eat());
          frame.exclude = ast::FrameExclude::Ties;
          break;
        default: return std::unexpected(unexpected(*x, kExcludeExpected));
      }
    }
    w.frame_clause = std::move(frame);
  }
  expr_height_ = std::max(lists_h, frame_h);
  return w;
}

}  // namespace quarn_parser::parser
