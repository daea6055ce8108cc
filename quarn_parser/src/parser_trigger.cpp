// CREATE TRIGGER and the commands of a trigger body.
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"
#include "quarn_parser/src/parser_try.h"

namespace quarn_parser::parser {

using error::Error;
using lexer::Token;
using enum token::TokenType;
using TT = token::TokenType;

namespace {
// Lists the same tokens as starts_trigger_cmd and the switch in parse_trigger_cmd. A new command
// kind has to be added in all three places, or it is parsed but left out of the error text, or
// ends the body loop early.
constexpr TT kTriggerCmdExpected[] = {TK_INSERT, TK_REPLACE, TK_UPDATE, TK_DELETE, TK_WITH, TK_SELECT, TK_VALUES};
constexpr TT kEventExpected[] = {TK_INSERT, TK_UPDATE, TK_DELETE};

bool starts_trigger_cmd(TT t) {
  switch (t) {
    case TK_WITH: case TK_INSERT: case TK_DELETE: case TK_UPDATE: case TK_SELECT: case TK_VALUES: case TK_REPLACE:
      return true;
    default: return false;
  }
}

// Shared by the INSERT, UPDATE and DELETE branches so that they refuse RETURNING with the same
// text.
Error returning_in_trigger() { return Error::custom("cannot use RETURNING in a trigger"); }
}  // namespace

// Starts at the trigger's name: the words before it reach this method as the two flags. Without
// BEFORE, AFTER or INSTEAD OF, time keeps its initial value.
ParseResult<ast::Stmt> Parser::parse_create_trigger(bool temporary, bool if_not_exists) {
  ast::Stmt::CreateTrigger tr;
  tr.temporary = temporary;
  tr.if_not_exists = if_not_exists;
  tr.trigger_name = PTRY(parse_fullname(false));
  if (PTRY(eat_if(TK_BEFORE))) {
    tr.time = ast::TriggerTime::Before;
  } else if (PTRY(eat_if(TK_AFTER))) {
    tr.time = ast::TriggerTime::After;
  } else if (PTRY(eat_if(TK_INSTEAD))) {
    PTRY(expect(TK_OF));
    tr.time = ast::TriggerTime::InsteadOf;
  }
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  // The event token is eaten inside the matching case, so in the default case it is still unread
  // when the error names it.
  switch (t->token_type) {
    case TK_INSERT: PTRY(eat()); tr.event.v = ast::TriggerEvent::Insert{}; break;
    case TK_DELETE: PTRY(eat()); tr.event.v = ast::TriggerEvent::Delete{}; break;
    case TK_UPDATE:
      PTRY(eat());
      // UPDATE OF a, b ON t gives UpdateOf with a and b, while UPDATE ON t gives the plain Update
      // event.
      if (PTRY(eat_if(TK_OF))) tr.event.v = ast::TriggerEvent::UpdateOf{PTRY(parse_nm_list())};
      else tr.event.v = ast::TriggerEvent::Update{};
      break;
    default: return std::unexpected(unexpected(*t, kEventExpected));
  }
  PTRY(expect(TK_ON));
  tr.tbl_name = PTRY(parse_fullname(false));
  if (PTRY(eat_if(TK_FOR))) {
    PTRY(expect(TK_EACH));
    PTRY(expect(TK_ROW));
    tr.for_each_row = true;
  }
  if (PTRY(eat_if(TK_WHEN))) tr.when_clause = PTRY(parse_expr(0));
  PTRY(expect(TK_BEGIN));
  // The first command is parsed without a look ahead, so BEGIN END with nothing between fails in
  // parse_trigger_cmd.
  tr.commands.push_back(PTRY(parse_trigger_cmd()));
  while (true) {
    const Token* n = PTRY(peek());
    // Any other token, or the end of input, leaves the loop and is judged by the expect for END
    // below.
    if (!n || !starts_trigger_cmd(n->token_type)) break;
    tr.commands.push_back(PTRY(parse_trigger_cmd()));
  }
  PTRY(expect(TK_END));
  return ast::Stmt(std::move(tr));
}

ParseResult<ast::TriggerCmd> Parser::parse_trigger_cmd() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  ast::TriggerCmd cmd;
  switch (t->token_type) {
    case TK_INSERT:
    case TK_REPLACE: {
      ast::TriggerCmd::Insert ins;
      // REPLACE INTO t is stored as an INSERT whose conflict rule is Replace, and no OR clause is
      // looked for after it.
      if (t->token_type == TK_REPLACE) {
        PTRY(eat());
        ins.or_conflict = ast::ResolveType::Replace;
      } else {
        PTRY(eat());
        ins.or_conflict = PTRY(parse_or_conflict());
      }
      PTRY(expect(TK_INTO));
      ins.tbl_name = PTRY(parse_nm());
      ins.col_names = PTRY(parse_nm_list_opt());
      ins.select = PTRY(parse_select());
      // parse_upsert hands back the upsert and RETURNING parts together, so RETURNING is refused
      // after it has been parsed.
      auto [upsert, returning] = PTRY(parse_upsert());
      if (!returning.empty()) return std::unexpected(returning_in_trigger());
      ins.upsert = std::move(upsert);
      cmd.v = std::move(ins);
      break;
    }
    case TK_UPDATE: {
      PTRY(eat());
      ast::TriggerCmd::Update up;
      up.or_conflict = PTRY(parse_or_conflict());
      up.tbl_name = PTRY(parse_nm());
      PTRY(expect(TK_SET));
      up.sets = PTRY(parse_set_list());
      up.from = PTRY(parse_from_clause_opt());
      up.where_clause = PTRY(parse_where());
      // Tested before the semicolon is expected; otherwise RETURNING would be reported as a mere
      // unexpected token.
      if (PTRY(next_is(TK_RETURNING))) return std::unexpected(returning_in_trigger());
      cmd.v = std::move(up);
      break;
    }
    case TK_DELETE: {
      PTRY(eat());
      PTRY(expect(TK_FROM));
      ast::TriggerCmd::Delete del;
      del.tbl_name = PTRY(parse_nm());
      del.where_clause = PTRY(parse_where());
      if (PTRY(next_is(TK_RETURNING))) return std::unexpected(returning_in_trigger());
      cmd.v = std::move(del);
      break;
    }
    case TK_WITH:
    case TK_SELECT:
    case TK_VALUES: {
      // A leading WITH leads on to a select here, not to INSERT, UPDATE or DELETE.
      std::optional<ast::With> with = PTRY(parse_with());
      cmd.v = ast::TriggerCmd::Select{PTRY(parse_select_without_cte(std::move(with)))};
      break;
    }
    default: return std::unexpected(unexpected(*t, kTriggerCmdExpected));
  }
  // Each command needs its own semicolon, the last one before END included.
  PTRY(expect(TK_SEMI));
  return cmd;
}

}  // namespace quarn_parser::parser
