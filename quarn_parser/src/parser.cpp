/*
 * Turns SQL text into commands by recursive descent, keeping one token of lookahead over the byte
 * lexer. `next_cmd` frames a command between semicolons and `parse_stmt` picks its reader by the
 * first token. The readers move on through `peek`, `eat`, `eat_if` and `expect`, which share
 * `tok_`, `tok_start_`, `peeked_` and the lexer offset. Consuming a token only clears `peeked_`,
 * so `tok_` keeps the last token until the next peek overwrites it, and the contextual keyword
 * rules depend on that.
 */
#include "quarn_parser/src/parser.h"

#include <cstring>

#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser_tokens.h"
#include "quarn_parser/src/parser_try.h"

namespace quarn_parser::parser {

using error::Error;
using lexer::Token;
using enum token::TokenType;

Parser::Parser(std::string_view input) : tok_{input.substr(0, 0), TK_NONE}, lexer_(input) {}
Parser::~Parser() = default;

// While a token is peeked the lexer already stands past it, so its saved start is the answer.
// Otherwise the offset may still lie on white space before the next token.
size_t Parser::offset() const { return peeked_ ? tok_start_ : lexer_.offset(); }

// Leaves `tok_` and `peeked_` alone and moves only the lexer, so `contextual` can look ahead with
// it and then rewind. An empty optional means the input ended.
ParseResult<std::optional<Token>> Parser::raw_next() {
  while (auto r = lexer_.next()) {
    if (!*r) return std::unexpected(std::move(*r).error());
    if ((*r)->token_type != TK_NONE) return std::optional<Token>(**r);
  }
  return std::optional<Token>();
}

static token::TokenType fallback(token::TokenType t) { return sets::kFallback.contains(t) ? TK_ID : t; }

// Decides whether a word keeps its keyword code or becomes TK_ID. It must run with the lexer just
// past the word and before `tok_` is overwritten, because `tok_` supplies the token before it. A
// lexical error met while looking ahead is returned as the error.
ParseResult<token::TokenType> Parser::contextual(token::TokenType t) {
  const token::TokenType prev = tok_.token_type;
  // Looks ahead one or two raw tokens and puts the lexer back.
  const size_t saved = lexer_.offset();
  auto ahead = [&](int count) -> ParseResult<std::optional<Token>> {
    std::optional<Token> last;
    for (int i = 0; i < count; ++i) {
      last = PTRY(raw_next());
      if (!last) break;
    }
    return last;
  };
  // The rules run in a lambda so that an early return, or an error passed on by PTRY, still
  // reaches the `set_offset` below. Without that rewind the tokens looked at would be lost to the
  // parser.
  auto result = [&]() -> ParseResult<bool> {
    switch (t) {
      case TK_WITHOUT: {
        if (prev != TK_RP && prev != TK_COMMA) return false;
        auto n = PTRY(ahead(1));
        return n && fallback(n->token_type) == TK_ID;
      }
      case TK_COLUMNKW:
        return prev == TK_DROP || prev == TK_ALTER || prev == TK_ADD || prev == TK_RENAME;
      // `ahead` leaves the lexer after ALWAYS, so the `raw_next` that follows reads the second
      // token. Only GENERATED ALWAYS AS keeps the keyword.
      case TK_GENERATED: {
        auto n = PTRY(ahead(1));
        if (!n || n->token_type != TK_ALWAYS) return false;
        auto m = PTRY(raw_next());
        return m && m->token_type == TK_AS;
      }
      case TK_UNION: {
        auto n = PTRY(ahead(1));
        return n && (n->token_type == TK_ALL || n->token_type == TK_SELECT || n->token_type == TK_VALUES);
      }
      case TK_EXCEPT:
      case TK_INTERSECT: {
        auto n = PTRY(ahead(1));
        return n && (n->token_type == TK_SELECT || n->token_type == TK_VALUES);
      }
      // `WINDOW w AS` passes both checks. In `SELECT window FROM t` the second token after the
      // word is `t`, not AS, so `window` is read as a name.
      case TK_WINDOW: {
        auto n = PTRY(ahead(1));
        if (!n || fallback(n->token_type) != TK_ID) return false;
        auto m = PTRY(raw_next());
        return m && m->token_type == TK_AS;
      }
      // The closing parenthesis of a call must come just before: `count(*) OVER w` keeps the
      // keyword, while in `SELECT over` the previous token is SELECT and the word becomes a name.
      case TK_OVER: {
        if (prev != TK_RP) return false;
        auto n = PTRY(ahead(1));
        if (!n) return false;
        auto f = fallback(n->token_type);
        return f == TK_LP || f == TK_ID;
      }
      case TK_FILTER: {
        if (prev != TK_RP) return false;
        auto n = PTRY(ahead(1));
        return n && n->token_type == TK_LP;
      }
      case TK_WITHIN: {
        if (prev != TK_RP) return false;
        auto n = PTRY(ahead(1));
        return n && n->token_type == TK_GROUP;
      }
      default: return true;
    }
  }();
  lexer_.set_offset(saved);
  if (!result) return std::unexpected(std::move(result).error());
  return *result ? t : TK_ID;
}

namespace {

// The words whose meaning depends on their neighbours.
constexpr TokenSet kContextual{TK_WITHOUT, TK_COLUMNKW, TK_GENERATED, TK_UNION, TK_EXCEPT,
                               TK_INTERSECT, TK_WINDOW,  TK_OVER,      TK_FILTER, TK_WITHIN};

}  // namespace

// Call only when no token is peeked, since `tok_` is overwritten. When `next_common` declines a
// token it has moved nothing, so `peek_rare` starts again from the same offset.
ParseResult<const Token*> Parser::peek_next() {
  lexer_.skip_spaces();
  const size_t start = lexer_.offset();
  Token t;
  if (!lexer_.next_common(t)) return peek_rare();
  // keep_peeked in line: nearly every token of a statement comes this way.
  if (kContextual.contains(t.token_type)) [[unlikely]] {
    return peek_contextual(start, t);
  }
  tok_ = t;
  tok_start_ = start;
  peeked_ = true;
  return &tok_;
}

// Does the same as the end of `peek_next`, so a change to how a token is stored belongs in both.
ParseResult<const Token*> Parser::keep_peeked(size_t start, const Token& t) {
  if (kContextual.contains(t.token_type)) return peek_contextual(start, t);
  tok_ = t;
  tok_start_ = start;
  peeked_ = true;
  return &tok_;
}

ParseResult<const Token*> Parser::peek_rare() {
  while (true) {
    lexer_.skip_spaces();
    const size_t start = lexer_.offset();
    if (start >= lexer_.input().size()) return nullptr;
    Token t;
    if (!lexer_.next_common(t)) {
      auto r = lexer_.next();
      if (!r) return nullptr;
      if (!*r) return std::unexpected(std::move(*r).error());
      t = **r;
      if (t.token_type == TK_NONE) continue;
    }
    return keep_peeked(start, t);
  }
}

ParseResult<const Token*> Parser::peek_contextual(size_t start, Token t) {
  // The rules look at the token before this one, still in tok_.
  t.token_type = PTRY(contextual(t.token_type));
  tok_ = t;
  tok_start_ = start;
  peeked_ = true;
  return &tok_;
}

// The pointer refers to `tok_`, so it is good only until the next peek lexes another token. At the
// end of the input it is null, not an error.
ParseResult<const Token*> Parser::eat() {
  const Token* t = PTRY(peek());
  peeked_ = false;
  return t;
}

// The span comes from offsets, not from the text: a blob `x'ab'` starting at 7 gives start 7 and
// length 5, though its value is only `ab`. Nothing may be lexed after `t` before this call.
Error Parser::unexpected(const Token& t, std::span<const token::TokenType> expected) const {
  // `t` is the peeked token: it starts at tok_start_ and ends at the lexer offset.
  return Error::unexpected_token({tok_start_, lexer_.offset() - tok_start_}, t.token_type, expected, t.value);
}

// On a mismatch the token stays peeked, and the end of the input is an error here, unlike in
// `eat_if`.
ParseResult<const Token*> Parser::expect(token::TokenType want) {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (t->token_type != want) {
    // The expected list must outlive the error: one static entry per code.
    static const std::array<token::TokenType, 256> kAll = [] {
      // Entry i holds code i, so the one-element span taken at `want` lists just that code, and
      // 256 entries cover every `uint8_t` index.
      std::array<token::TokenType, 256> a{};
      for (unsigned i = 0; i < 256; ++i) a[i] = static_cast<token::TokenType>(i);
      return a;
    }();
    return std::unexpected(unexpected(*t, std::span(&kAll[static_cast<uint8_t>(want)], 1)));
  }
  peeked_ = false;
  return t;
}

// The end of the input gives false, so optional clauses can be tried there. A lexical error is
// still passed on.
ParseResult<bool> Parser::eat_if(token::TokenType want) {
  const Token* t = PTRY(peek());
  if (t && t->token_type == want) {
    peeked_ = false;
    return true;
  }
  return false;
}

ParseResult<bool> Parser::next_is(token::TokenType want) {
  const Token* t = PTRY(peek());
  return t && t->token_type == want;
}

// ---- names ----

static constexpr token::TokenType kNameExpected[] = {TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW};

ParseResult<ast::Name> Parser::parse_nm() {
  ParseResult<ast::Name> out(std::in_place);
  if (auto r = read_nm(*out); !r) out = std::unexpected(std::move(r).error());
  return out;
}

// Clearing `peeked_` before `t->value` is read does no harm, because `t` points to `tok_` and
// nothing is lexed in between. A `[` is left peeked for `parse_bracket_quoted_name` to consume.
ParseResult<void> Parser::read_nm(ast::Name& out) {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (t->token_type == TK_LBRACKET) {
    out = PTRY(parse_bracket_quoted_name());
    return {};
  }
  if (!sets::kNameSet.contains(t->token_type)) return std::unexpected(unexpected(*t, kNameExpected));
  peeked_ = false;
  out.assign_bytes(t->value);
  return {};
}

// Scans raw bytes, so nothing may be peeked after the `[`: that would move the lexer into the
// name. For `[a b]` at offset 0, `from` is 1, the `]` is found at 4, the name is `a b` and lexing
// resumes at 5. The first `]` ends the name, and if there is none the error is the end of the
// input.
ParseResult<ast::Name> Parser::parse_bracket_quoted_name() {
  PTRY(eat());  // the "["
  std::string_view in = lexer_.input();
  size_t from = lexer_.offset();
  const void* close = from < in.size() ? std::memchr(in.data() + from, ']', in.size() - from) : nullptr;
  if (!close) return std::unexpected(Error::unexpected_eof());
  size_t end = static_cast<size_t>(static_cast<const char*>(close) - in.data());
  lexer_.set_offset(end + 1);
  return ast::Name(std::nullopt, lexer::to_utf8(in.substr(from, end - from)));
}

ParseResult<ast::QualifiedName> Parser::parse_fullname(bool allow_alias) {
  ParseResult<ast::QualifiedName> out(std::in_place);
  if (auto r = read_fullname(*out, allow_alias); !r) out = std::unexpected(std::move(r).error());
  return out;
}

// The first name is taken as the object's own until a dot shows it was the database: `main.t`
// first fills `name` with `main`, then moves it to `db_name` and reads `t`.
ParseResult<void> Parser::read_fullname(ast::QualifiedName& q, bool allow_alias) {
  PTRY(read_nm(q.name));
  if (PTRY(eat_if(TK_DOT))) {
    q.db_name = std::move(q.name);
    PTRY(read_nm(q.name));
  }
  // `allow_alias` is tested first, so when it is false an AS stays unread for the caller. An alias
  // without AS is not taken here.
  if (allow_alias && PTRY(eat_if(TK_AS))) PTRY(read_nm(q.alias.emplace()));
  return {};
}

// Once IF is consumed there is no way back: EXISTS must follow or the parse fails.
ParseResult<bool> Parser::parse_if_exists() {
  if (!PTRY(eat_if(TK_IF))) return false;
  PTRY(expect(TK_EXISTS));
  return true;
}

ParseResult<bool> Parser::parse_if_not_exists() {
  if (!PTRY(eat_if(TK_IF))) return false;
  PTRY(expect(TK_NOT));
  PTRY(expect(TK_EXISTS));
  return true;
}

ParseResult<std::vector<ast::Name>> Parser::parse_nm_list() {
  std::vector<ast::Name> names;
  names.reserve(4);
  names.push_back(PTRY(parse_nm()));
  while (PTRY(eat_if(TK_COMMA))) names.push_back(PTRY(parse_nm()));
  return names;
}

// An empty result means there was no `(`, because once it is consumed at least one column is read.
ParseResult<std::vector<ast::IndexedColumn>> Parser::parse_eid_list(bool check_duplicates) {
  std::vector<ast::IndexedColumn> cols;
  if (!PTRY(eat_if(TK_LP))) return cols;
  auto eid = [&]() -> ParseResult<ast::IndexedColumn> {
    ast::IndexedColumn c;
    c.col_name = PTRY(parse_nm());
    c.collation_name = PTRY(parse_collate());
    c.order = PTRY(parse_sort_order());
    return c;
  };
  cols.push_back(PTRY(eid()));
  while (PTRY(eat_if(TK_COMMA))) {
    ast::IndexedColumn c = PTRY(eid());
    if (check_duplicates) {
      // Only the name's value is compared, so `(a, a DESC)` counts as a duplicate despite the
      // different order.
      for (const auto& prev : cols) {
        if (prev.col_name.value == c.col_name.value)
          return std::unexpected(Error::custom("duplicate column name: " + c.col_name.as_ident()));
      }
    }
    cols.push_back(std::move(c));
  }
  PTRY(expect(TK_RP));
  return cols;
}

}  // namespace quarn_parser::parser

// ---- command loop ----

namespace quarn_parser::parser {

namespace {
// Lists the same codes as the cases of `parse_stmt`, so the two should change together. EXPLAIN is
// absent because `next_cmd` takes it first.
constexpr token::TokenType kStmtExpected[] = {
    TK_BEGIN,  TK_COMMIT, TK_END,    TK_ROLLBACK, TK_SAVEPOINT, TK_RELEASE, TK_CREATE, TK_SELECT,
    TK_VALUES, TK_WITH,   TK_ANALYZE, TK_ATTACH,  TK_DETACH,    TK_PRAGMA,  TK_VACUUM, TK_ALTER,
    TK_DELETE, TK_DROP,   TK_INSERT, TK_REPLACE, TK_UPDATE,    TK_REINDEX, TK_OPTIMIZE};
constexpr token::TokenType kSemiExpected[] = {TK_SEMI};
}  // namespace

// The counters are cleared on entry, so parameter numbering starts anew with each command and
// nesting left by a failed one does not count against the next.
ParseResult<std::optional<ast::Cmd>> Parser::next_cmd() {
  named_params_.clear();
  param_counter_ = 0;
  expr_depth_ = 0;
  query_nesting_ = 0;
  type_nesting_ = 0;
  // The command is parsed into the value returned (one return statement):
  // a statement tree moved out through each layer costs more than its
  // parse of a short command.
  ParseResult<std::optional<ast::Cmd>> out(std::in_place, std::in_place);
  auto read = [&](ast::Cmd& cmd) -> ParseResult<bool> {
    while (PTRY(eat_if(TK_SEMI))) {
    }
    const Token* t = PTRY(peek());
    if (!t) return false;
    if (t->token_type == TK_EXPLAIN) {
      PTRY(eat());
      if (PTRY(eat_if(TK_QUERY))) {
        PTRY(expect(TK_PLAN));
        cmd.kind = ast::Cmd::Kind::ExplainQueryPlan;
      } else {
        cmd.kind = ast::Cmd::Kind::Explain;
      }
    }
    // A query is read into the statement the command already holds.
    t = PTRY(peek());
    // After EXPLAIN `t` can be null; that goes to `parse_stmt`, which reports the end of the
    // input, so a lone EXPLAIN is an error and not an empty result.
    auto* select = std::get_if<ast::Select>(&cmd.stmt.v);
    if (select && t && (t->token_type == TK_SELECT || t->token_type == TK_VALUES)) {
      PTRY(read_select(std::nullopt, *select));
    } else {
      auto stmt = parse_stmt();
      if (!stmt) return std::unexpected(std::move(stmt).error());
      cmd.stmt = std::move(*stmt);
    }
    const Token* n = PTRY(peek());
    if (n) {
      if (n->token_type != TK_SEMI) {
        Error e = unexpected(*n, kSemiExpected);
        e.narrow_span_to_one_byte();
        return std::unexpected(std::move(e));
      }
      // The `eat_if` that ends this loop has already peeked the next command's first token. It
      // stays in `tok_` with `peeked_` set, and the next call starts from it.
      while (PTRY(eat_if(TK_SEMI))) {
      }
    }
    return true;
  };
  auto found = read(**out);
  if (!found) {
    // Replaces the half-filled command with the error; the branch below drops the default-made
    // command when only semicolons or nothing remained.
    out = std::unexpected(std::move(found).error());
  } else if (!*found) {
    out->reset();
  }
  return out;
}

// Dispatches without consuming, so each statement reader finds its own first word still peeked;
// only COMMIT and END are eaten here. Semicolons are left to `next_cmd`.
ParseResult<ast::Stmt> Parser::parse_stmt() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  switch (t->token_type) {
    case TK_SELECT:
    case TK_VALUES: {
      // Made in place: the tree is not moved through a temporary statement.
      ParseResult<ast::Stmt> out(std::in_place);
      // Relies on a default-made `ast::Stmt` holding a `Select`, since the pointer is used without
      // a test.
      if (auto r = read_select(std::nullopt, *std::get_if<ast::Select>(&out->v)); !r)
        out = std::unexpected(std::move(r).error());
      return out;
    }
    case TK_WITH: return parse_with_stmt();
    case TK_BEGIN: return parse_begin();
    case TK_COMMIT:
    case TK_END: {
      PTRY(eat());
      ast::Stmt::Commit c;
      c.name = PTRY(parse_transopt());
      return ast::Stmt(std::move(c));
    }
    case TK_ROLLBACK: return parse_rollback();
    case TK_SAVEPOINT: return parse_savepoint();
    case TK_RELEASE: return parse_release();
    case TK_ATTACH: return parse_attach();
    case TK_DETACH: return parse_detach();
    case TK_PRAGMA: return parse_pragma();
    case TK_VACUUM: return parse_vacuum();
    case TK_ANALYZE: return parse_analyze();
    case TK_REINDEX: return parse_reindex();
    case TK_OPTIMIZE: return parse_optimize();
    case TK_DROP: return parse_drop_stmt();
    case TK_CREATE: return parse_create_stmt();
    case TK_ALTER: return parse_alter();
    case TK_INSERT:
    case TK_REPLACE: return parse_insert_without_cte(std::nullopt);
    case TK_UPDATE: return parse_update();
    case TK_DELETE: return parse_delete();
    default: return std::unexpected(unexpected(*t, kStmtExpected));
  }
}

}  // namespace quarn_parser::parser
