// ATTACH, DETACH, PRAGMA, VACUUM, ANALYZE, REINDEX, OPTIMIZE and DROP.
#include <cctype>

#include "quarn_common/ascii_case.h"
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
using quarn_common::eq_ignore_ascii_case;
using TT = token::TokenType;
using ast::Expr;

namespace {

// These entries only word the error from parse_reindex_nm. The test itself is written out there,
// so changing one does not change the other.
constexpr TT kReindexNameExpected[] = {TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_LBRACKET};
// Shown when DROP is followed by a token that cannot be a name. TK_ID stands for DOMAIN and
// SEQUENCE, which parse_drop_stmt recognises by their text.
constexpr TT kDropExpected[] = {TK_TABLE, TK_INDEX, TK_TRIGGER, TK_VIEW, TK_TYPE, TK_ID};

}  // namespace

// Reads ATTACH [DATABASE] expr AS expr [KEY expr]. The first eat() drops the keyword unchecked,
// here and in the other statement parsers below, so the caller must have seen that keyword as the
// next token.
ParseResult<ast::Stmt> Parser::parse_attach() {
  PTRY(eat());  // ATTACH
  if (!PTRY(peek())) return std::unexpected(Error::unexpected_eof());
  PTRY(eat_if(TK_DATABASE));
  ast::Stmt::Attach a;
  a.expr = PTRY(parse_expr(0));
  PTRY(expect(TK_AS));
  a.db_name = PTRY(parse_expr(0));
  if (PTRY(eat_if(TK_KEY))) a.key = PTRY(parse_expr(0));
  return ast::Stmt(std::move(a));
}

ParseResult<ast::Stmt> Parser::parse_detach() {
  PTRY(eat());  // DETACH
  if (!PTRY(peek())) return std::unexpected(Error::unexpected_eof());
  PTRY(eat_if(TK_DATABASE));
  return ast::Stmt(ast::Stmt::Detach{PTRY(parse_expr(0))});
}

// Three forms are told apart: a bare name leaves body unset, name(value) gives Kind::Call and name
// = value gives Kind::Equals. The form is kept even though both values go through
// parse_pragma_value.
ParseResult<ast::Stmt> Parser::parse_pragma() {
  PTRY(eat());  // PRAGMA
  ast::Stmt::Pragma p;
  p.name = PTRY(parse_fullname(false));
  const Token* t = PTRY(peek());
  if (t && t->token_type == TK_LP) {
    PTRY(eat());
    ExprBox v = PTRY(parse_pragma_value());
    PTRY(expect(TK_RP));
    p.body = ast::PragmaBody{ast::PragmaBody::Kind::Call, std::move(v)};
  } else if (t && t->token_type == TK_EQ) {
    PTRY(eat());
    p.body = ast::PragmaBody{ast::PragmaBody::Kind::Equals, PTRY(parse_pragma_value())};
  }
  return ast::Stmt(std::move(p));
}

// The order of the tests decides the node: a token that can start a name becomes Expr::Name, then
// ON, DEFAULT and DELETE become keywords as typed, then other word tokens become keywords in their
// canonical spelling, and what is left goes to parse_signed.
ParseResult<ExprBox> Parser::parse_pragma_value() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (starts_name(t->token_type)) return ExprBox(std::in_place, Expr::Name{PTRY(parse_nm())});
  if (t->token_type == TK_ON || t->token_type == TK_DEFAULT || t->token_type == TK_DELETE) {
    std::string text(t->value);
    PTRY(eat());
    return ExprBox(std::in_place, ast::Literal{ast::Literal::Keyword{std::move(text)}});
  }
  // The first character tells words from operators and punctuation, which must fall through to
  // parse_signed so that a value such as -5 is read as a number. The cast is needed because
  // isalpha is undefined for negative char values.
  if (auto canonical = token::as_str(t->token_type);
      canonical && !canonical->empty() && std::isalpha(static_cast<unsigned char>((*canonical)[0]))) {
    PTRY(eat());
    return ExprBox(std::in_place, ast::Literal{ast::Literal::Keyword{std::string(*canonical)}});
  }
  return parse_signed();
}

// Both parts are optional and independent: VACUUM, VACUUM main, VACUUM INTO expr and VACUUM main
// INTO expr are all read here.
ParseResult<ast::Stmt> Parser::parse_vacuum() {
  PTRY(eat());  // VACUUM
  ast::Stmt::Vacuum v;
  const Token* t = PTRY(peek());
  if (t && starts_name(t->token_type)) v.name = PTRY(parse_nm());
  if (PTRY(eat_if(TK_INTO))) v.into = PTRY(parse_expr(0));
  return ast::Stmt(std::move(v));
}

ParseResult<ast::Stmt> Parser::parse_analyze() {
  PTRY(eat());  // ANALYZE
  ast::Stmt::Analyze a;
  const Token* t = PTRY(peek());
  if (t && starts_name(t->token_type)) a.name = PTRY(parse_fullname(false));
  return ast::Stmt(std::move(a));
}

// Reads one part of a REINDEX name. The three operator words can arrive with their own token type
// or already turned into TK_ID, so both shapes are refused before parse_nm gets to see them.
// REINDEX main.union fails on the second call.
ParseResult<ast::Name> Parser::parse_reindex_nm() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  // Compound-operator words, left as names by the lookahead when no SELECT follows.
  if (t->token_type == TK_UNION || t->token_type == TK_EXCEPT || t->token_type == TK_INTERSECT ||
      (t->token_type == TK_ID &&
       (quarn_common::eq_ignore_ascii_case(t->value, "union") || quarn_common::eq_ignore_ascii_case(t->value, "except") ||
        quarn_common::eq_ignore_ascii_case(t->value, "intersect"))))
    return std::unexpected(unexpected(*t, kReindexNameExpected));
  return parse_nm();
}

ParseResult<ast::Stmt> Parser::parse_reindex() {
  PTRY(eat());  // REINDEX
  ast::Stmt::Reindex r;
  const Token* t = PTRY(peek());
  if (t && starts_name(t->token_type)) {
    ast::QualifiedName q;
    q.name = PTRY(parse_reindex_nm());
    // The first name counts as the object until a dot shows that it was the schema. For REINDEX
    // main.t, q.name holds main, which moves to db_name, and t then fills q.name.
    if (PTRY(eat_if(TK_DOT))) {
      q.db_name = std::move(q.name);
      q.name = PTRY(parse_reindex_nm());
    }
    r.name = std::move(q);
  }
  return ast::Stmt(std::move(r));
}

ParseResult<ast::Stmt> Parser::parse_optimize() {
  PTRY(eat());  // OPTIMIZE
  PTRY(expect(TK_INDEX));
  ast::Stmt::Optimize o;
  const Token* t = PTRY(peek());
  if (t && sets::kNameSet.contains(t->token_type)) o.idx_name = PTRY(parse_fullname(false));
  return ast::Stmt(std::move(o));
}

ParseResult<ast::Stmt> Parser::parse_drop_stmt() {
  PTRY(eat());  // DROP
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  // The next word, which must be a plain identifier token, taken as written.
  auto word_name = [&](const char* what) -> ParseResult<std::string> {
    // Consumes before testing, and gives the end of input the same message as a wrong token, since
    // eat() may yield null. Types and domains use this, so their names take no schema prefix.
    const Token* n = PTRY(eat());
    if (!n || n->token_type != TK_ID) return std::unexpected(Error::parse_error(std::string("expected ") + what));
    return std::string(n->value);
  };
  switch (t->token_type) {
    case TK_TABLE: {
      PTRY(eat());
      ast::Stmt::DropTable d;
      d.if_exists = PTRY(parse_if_exists());
      d.tbl_name = PTRY(parse_fullname(false));
      return ast::Stmt(std::move(d));
    }
    case TK_INDEX: {
      PTRY(eat());
      ast::Stmt::DropIndex d;
      d.if_exists = PTRY(parse_if_exists());
      d.idx_name = PTRY(parse_fullname(false));
      return ast::Stmt(std::move(d));
    }
    case TK_TRIGGER: {
      PTRY(eat());
      ast::Stmt::DropTrigger d;
      d.if_exists = PTRY(parse_if_exists());
      d.trigger_name = PTRY(parse_fullname(false));
      return ast::Stmt(std::move(d));
    }
    case TK_VIEW: {
      PTRY(eat());
      ast::Stmt::DropView d;
      d.if_exists = PTRY(parse_if_exists());
      d.view_name = PTRY(parse_fullname(false));
      return ast::Stmt(std::move(d));
    }
    case TK_TYPE: {
      PTRY(eat());
      ast::Stmt::DropType d;
      d.if_exists = PTRY(parse_if_exists());
      d.type_name = PTRY(word_name("type name"));
      return ast::Stmt(std::move(d));
    }
    default: break;
  }
  if (t->token_type == TK_ID && quarn_common::eq_ignore_ascii_case(t->value, "domain")) {
    PTRY(eat());
    ast::Stmt::DropDomain d;
    d.if_exists = PTRY(parse_if_exists());
    d.domain_name = PTRY(word_name("domain name"));
    return ast::Stmt(std::move(d));
  }
  if (t->token_type == TK_ID && quarn_common::eq_ignore_ascii_case(t->value, "sequence")) {
    PTRY(eat());
    ast::Stmt::DropSequence d;
    d.if_exists = PTRY(parse_if_exists());
    d.seq_name = PTRY(parse_fullname(false));
    return ast::Stmt(std::move(d));
  }
  // A word that could be a name is quoted back, so DROP foo reports unexpected token: foo. Other
  // tokens, such as a parenthesis, get the list of expected words instead.
  if (sets::kNameSet.contains(t->token_type))
    return std::unexpected(Error::parse_error("unexpected token: " + lexer::to_utf8(t->value)));
  return std::unexpected(unexpected(*t, kDropExpected));
}

}  // namespace quarn_parser::parser
