// BEGIN, COMMIT/END, ROLLBACK, SAVEPOINT and RELEASE.
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"
#include "quarn_parser/src/parser_try.h"

namespace quarn_parser::parser {

using error::Error;
using lexer::Token;
using enum token::TokenType;

// Reads an optional TRANSACTION and then an optional name. The result is empty both when the
// keyword is absent and when it stands without a name, so a caller cannot tell the two apart.
ParseResult<std::optional<ast::Name>> Parser::parse_transopt() {
  if (!PTRY(eat_if(TK_TRANSACTION))) return std::optional<ast::Name>();
  const Token* t = PTRY(peek());
  // Only the narrow name forms: TRANSACTION BEGIN leaves BEGIN alone.
  if (t && (t->token_type == TK_ID || t->token_type == TK_INDEXED || t->token_type == TK_STRING ||
            t->token_type == TK_JOIN_KW || t->token_type == TK_LBRACKET))
    return std::optional<ast::Name>(PTRY(parse_nm()));
  return std::optional<ast::Name>();
}

ParseResult<ast::Stmt> Parser::parse_begin() {
  PTRY(eat());  // BEGIN
  ast::Stmt::Begin b;
  const Token* t = PTRY(peek());
  if (t) {
    switch (t->token_type) {
      case TK_DEFERRED: b.typ = ast::TransactionType::Deferred; break;
      case TK_IMMEDIATE: b.typ = ast::TransactionType::Immediate; break;
      case TK_EXCLUSIVE: b.typ = ast::TransactionType::Exclusive; break;
      case TK_CONCURRENT: b.typ = ast::TransactionType::Concurrent; break;
      default: break;
    }
    // A token is consumed just when it set typ; otherwise it may be TRANSACTION or the end of the
    // statement and must stay for parse_transopt.
    if (b.typ) PTRY(eat());
  }
  b.name = PTRY(parse_transopt());
  return ast::Stmt(std::move(b));
}

// ROLLBACK TRANSACTION t TO SAVEPOINT s fills tx_name with t and savepoint_name with s; a plain
// ROLLBACK leaves both empty.
ParseResult<ast::Stmt> Parser::parse_rollback() {
  PTRY(eat());  // ROLLBACK
  ast::Stmt::Rollback r;
  r.tx_name = PTRY(parse_transopt());
  if (PTRY(eat_if(TK_TO))) {
    if (!PTRY(peek())) return std::unexpected(Error::unexpected_eof());
    // SAVEPOINT directly after TO is taken as the optional keyword, so a name still has to follow
    // it.
    PTRY(eat_if(TK_SAVEPOINT));
    r.savepoint_name = PTRY(parse_nm());
  }
  return ast::Stmt(std::move(r));
}

ParseResult<ast::Stmt> Parser::parse_savepoint() {
  PTRY(eat());  // SAVEPOINT
  return ast::Stmt(ast::Stmt::Savepoint{PTRY(parse_nm())});
}

// SAVEPOINT is optional here too: RELEASE s and RELEASE SAVEPOINT s build the same node.
ParseResult<ast::Stmt> Parser::parse_release() {
  PTRY(eat());  // RELEASE
  if (!PTRY(peek())) return std::unexpected(Error::unexpected_eof());
  PTRY(eat_if(TK_SAVEPOINT));
  return ast::Stmt(ast::Stmt::Release{PTRY(parse_nm())});
}

}  // namespace quarn_parser::parser
