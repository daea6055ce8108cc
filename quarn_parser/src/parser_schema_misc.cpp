// CREATE VIRTUAL TABLE, CREATE DOMAIN and CREATE SEQUENCE.
#include <charconv>
#include <string>

#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"
#include "quarn_parser/src/parser_tokens.h"
#include "quarn_parser/src/parser_try.h"

namespace quarn_parser::parser {

using error::Error;
using lexer::Token;
using enum token::TokenType;
using quarn_common::eq_ignore_ascii_case;

namespace {

}  // namespace

// ---- CREATE VIRTUAL TABLE ----

ParseResult<ast::Stmt> Parser::parse_create_virtual_table(bool if_not_exists) {
  // USING takes a module name, and the argument list after it is optional. Without an opening
  // parenthesis the statement ends there with args empty, the same result as an empty pair of
  // parentheses.
  ast::CreateVirtualTable vt;
  vt.if_not_exists = if_not_exists;
  vt.tbl_name = PTRY(parse_fullname(false));
  PTRY(expect(TK_USING));
  vt.module_name = PTRY(parse_nm());
  if (!PTRY(eat_if(TK_LP))) return ast::Stmt(std::move(vt));
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    // Tested before each argument is read, so both "()" and a list ending in a comma, such as
    // "(a,)", finish here instead of reaching the empty-argument error in parse_vtab_arg.
    if (t->token_type == TK_RP) {
      PTRY(eat());
      return ast::Stmt(std::move(vt));
    }
    vt.args.push_back(PTRY(parse_vtab_arg()));
    if (PTRY(eat_if(TK_RP))) return ast::Stmt(std::move(vt));
    PTRY(eat());  // the comma: the argument reader stops only at "," or ")"
  }
}

// Takes one module argument as raw source text, without parsing it as an expression. The tokens
// are read only to find where the argument stops; the comma or parenthesis that stops it stays
// peeked for the caller to consume.
ParseResult<std::string> Parser::parse_vtab_arg() {
  PTRY(peek());
  const size_t start = offset();
  // Counts the parentheses opened inside the argument. In "max(1, 2), b" the first comma is met at
  // depth 1 and belongs to the argument, the second at depth 0 ends it, so the arguments are
  // "max(1, 2)" and "b".
  int depth = 0;
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    if (depth == 0 && (t->token_type == TK_COMMA || t->token_type == TK_RP)) break;
    // A closing parenthesis at depth 0 has already left the loop, so depth cannot drop below zero.
    if (t->token_type == TK_LP) ++depth;
    else if (t->token_type == TK_RP) --depth;
    PTRY(eat());
  }
  const size_t end = offset();
  // Equal offsets mean that no token was eaten, as with the second comma in "(a,,b)".
  if (end == start) return std::unexpected(Error::custom("unexpected COMMA in vtab args"));
  return std::string(lexer_.input().substr(start, end - start));
}

// ---- CREATE DOMAIN ----

ParseResult<ast::Stmt> Parser::parse_create_domain() {
  PTRY(eat());  // DOMAIN
  ast::Stmt::CreateDomain d;
  d.if_not_exists = PTRY(parse_if_not_exists());
  // The value is copied into the domain before another token is read, and a missing token gives
  // the same error as one of the wrong kind. The base type below follows the same pattern.
  const Token* name = PTRY(eat());
  if (!name || name->token_type != TK_ID) return std::unexpected(Error::parse_error("expected domain name"));
  d.domain_name = std::string(name->value);
  PTRY(expect(TK_AS));
  const Token* base = PTRY(eat());
  if (!base || base->token_type != TK_ID) return std::unexpected(Error::parse_error("expected base type name"));
  d.base_type = std::string(base->value);
  // Needed only to catch NULL combined with NOT NULL in either order. An explicit NULL is not
  // recorded in the domain itself.
  bool null_seen = false;
  // Shared tail of "CHECK (...)" and "CONSTRAINT name CHECK (...)". The caller must have eaten
  // CHECK already; an unnamed constraint passes nullopt. Constraints are appended in source order,
  // and the bool result carries no meaning.
  auto check = [&](std::optional<std::string> cname) -> ParseResult<bool> {
    PTRY(expect(TK_LP));
    ExprBox e = PTRY(parse_expr(0));
    PTRY(expect(TK_RP));
    d.constraints.push_back(ast::DomainConstraint{std::move(cname), std::move(e)});
    return true;
  };
  // Clauses may come in any order. The first token that starts none of them ends the definition
  // and stays unread for the caller.
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) break;
    if (t->token_type == TK_DEFAULT) {
      PTRY(eat());
      if (d.default_) return std::unexpected(Error::parse_error("multiple DEFAULT clauses in domain definition"));
      d.default_ = PTRY(parse_expr(0));
    } else if (t->token_type == TK_NULL) {
      PTRY(eat());
      if (d.not_null)
        return std::unexpected(Error::parse_error("conflicting NULL/NOT NULL clauses in domain definition"));
      null_seen = true;
      // A run of NULL words counts as one clause, whereas a second NOT NULL is rejected below.
      while (PTRY(eat_if(TK_NULL))) {
      }
    } else if (t->token_type == TK_NOT) {
      PTRY(eat());
      PTRY(expect(TK_NULL));
      if (null_seen)
        return std::unexpected(Error::parse_error("conflicting NULL/NOT NULL clauses in domain definition"));
      if (d.not_null) return std::unexpected(Error::parse_error("duplicate NOT NULL clause in domain definition"));
      d.not_null = true;
    } else if (t->token_type == TK_CHECK) {
      PTRY(eat());
      PTRY(check(std::nullopt));
    } else if (t->token_type == TK_CONSTRAINT) {
      PTRY(eat());
      const Token* cn = PTRY(eat());
      if (!cn || cn->token_type != TK_ID) return std::unexpected(Error::parse_error("expected constraint name"));
      std::string cname(cn->value);
      PTRY(expect(TK_CHECK));
      PTRY(check(std::move(cname)));
    } else {
      break;
    }
  }
  return ast::Stmt(std::move(d));
}

// ---- CREATE SEQUENCE ----

ParseResult<ast::Stmt> Parser::parse_create_sequence() {
  PTRY(eat());  // SEQUENCE
  ast::Stmt::CreateSequence s;
  s.if_not_exists = PTRY(parse_if_not_exists());
  s.seq_name = PTRY(parse_fullname(false));
  // Options may come in any order, and a repeated one overwrites the earlier value: "START 1 START
  // 5" leaves start at 5, and "NO CYCLE CYCLE" leaves cycle true. A token that is neither NO nor a
  // known option word ends the list and stays unread.
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) break;
    if (t->token_type == TK_NO) {
      PTRY(eat());
      // The result is kept whole instead of going through PTRY, so a failure to read the token is
      // reported with the same "expected CYCLE after NO" message as a wrong word.
      auto c = eat();
      if (!c || !*c || (*c)->token_type != TK_ID || !quarn_common::eq_ignore_ascii_case((*c)->value, "cycle"))
        return std::unexpected(Error::parse_error("expected CYCLE after NO"));
      s.cycle = false;
      continue;
    }
    if (t->token_type != TK_ID) break;
    // The option words arrive as plain identifiers and are told apart by text, ignoring case. All
    // comparisons happen before the chosen branch eats the token that this view came from.
    const std::string_view w = t->value;
    if (quarn_common::eq_ignore_ascii_case(w, "start")) {
      PTRY(eat());
      // WITH is optional here and BY is optional after INCREMENT, so "START WITH 5" and "START 5"
      // give the same value.
      PTRY(eat_if(TK_WITH));
      s.start = PTRY(parse_sequence_i64());
    } else if (quarn_common::eq_ignore_ascii_case(w, "increment")) {
      PTRY(eat());
      PTRY(eat_if(TK_BY));
      s.increment = PTRY(parse_sequence_i64());
    } else if (quarn_common::eq_ignore_ascii_case(w, "minvalue")) {
      PTRY(eat());
      s.min_value = PTRY(parse_sequence_i64());
    } else if (quarn_common::eq_ignore_ascii_case(w, "maxvalue")) {
      PTRY(eat());
      s.max_value = PTRY(parse_sequence_i64());
    } else if (quarn_common::eq_ignore_ascii_case(w, "cycle")) {
      PTRY(eat());
      s.cycle = true;
    } else {
      break;
    }
  }
  return ast::Stmt(std::move(s));
}

// Reads an integer with an optional single sign. The sign is a token of its own, so the digits are
// parsed without it and the sign is applied at the end.
ParseResult<int64_t> Parser::parse_sequence_i64() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  bool negative = false;
  if (t->token_type == TK_PLUS || t->token_type == TK_MINUS) {
    negative = t->token_type == TK_MINUS;
    PTRY(eat());
  }
  const Token* n = PTRY(expect(TK_INTEGER));
  const std::string_view text = n->value;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  const char* reason = nullptr;
  // The order of the tests picks the message. An empty text must be caught before text[0] is read.
  // Stopping short of the end means trailing characters that are no digits, and since from_chars
  // accepts a leading minus itself, that is refused here explicitly.
  if (text.empty()) reason = "cannot parse integer from empty string";
  else if (ec == std::errc::result_out_of_range) reason = "number too large to fit in target type";
  else if (ec != std::errc() || ptr != text.data() + text.size() || text[0] == '-') reason = "invalid digit found in string";
  if (reason) return std::unexpected(Error::parse_error(std::string("invalid integer in sequence definition: ") + reason));
  // The checks above leave v at zero or more, so the negation cannot overflow.
  return negative ? -v : v;
}

}  // namespace quarn_parser::parser

// ---- CREATE TYPE ----

namespace quarn_parser::parser {

namespace {

using quarn_common::ascii_lower;

// Tells the words that begin another clause of a custom type from a function name. Without it, in
// "OPERATOR '+' ENCODE x" the word ENCODE would be taken as the operator's function and the encode
// clause would be lost.
bool is_clause_word(std::string_view w) {
  return quarn_common::eq_ignore_ascii_case(w, "encode") || quarn_common::eq_ignore_ascii_case(w, "decode") ||
         quarn_common::eq_ignore_ascii_case(w, "default") || quarn_common::eq_ignore_ascii_case(w, "operator");
}

}  // namespace

// Parses what follows CREATE TYPE, with IF NOT EXISTS already handled by the caller. AS after the
// name leads to a STRUCT or UNION field list and returns early; anything else is read as a custom
// type, with optional parameters, a mandatory BASE and then its clauses.
ParseResult<ast::Stmt> Parser::parse_create_type(bool if_not_exists) {
  ast::Stmt::CreateType ct;
  ct.if_not_exists = if_not_exists;
  // "Take" a word: the token is consumed before it is examined.
  auto take_word = [&](const char* missing) -> ParseResult<std::string_view> {
    const Token* t = PTRY(eat());
    if (!t || t->token_type != TK_ID) return std::unexpected(Error::parse_error(missing));
    return t->value;
  };
  ct.type_name = std::string(PTRY(take_word("expected type name")));
  const Token* t = PTRY(peek());
  if (t && t->token_type == TK_AS) {
    PTRY(eat());
    const Token* w = PTRY(peek());
    if (!w) return std::unexpected(Error::parse_error("expected STRUCT or UNION after AS"));
    // The word may arrive as an identifier or as one of the keywords usable as identifiers, so the
    // kind of token is checked first and the text then decides between the two.
    if (w->token_type != TK_ID && !sets::kIdKeywords.contains(w->token_type))
      return std::unexpected(Error::parse_error("expected STRUCT or UNION after AS"));
    const bool is_struct = quarn_common::eq_ignore_ascii_case(w->value, "struct");
    if (!is_struct && !quarn_common::eq_ignore_ascii_case(w->value, "union"))
      return std::unexpected(
          Error::parse_error("expected STRUCT or UNION after AS, got " + lexer::to_utf8(w->value)));
    PTRY(eat());
    std::vector<ast::TypeField> fields = PTRY(parse_type_field_list());
    if (is_struct) ct.body.v = ast::CreateTypeBody::Struct{std::move(fields)};
    else ct.body.v = ast::CreateTypeBody::Union{std::move(fields)};
    return ast::Stmt(std::move(ct));
  }
  ast::CreateTypeBody::CustomType custom;
  if (t && t->token_type == TK_LP) {
    PTRY(eat());
    do {
      ast::TypeParam param;
      param.name = std::string(PTRY(take_word("expected parameter name")));
      const Token* ty = PTRY(peek());
      // A parameter's type is optional: "(a integer, b)" gives a the type "integer" and leaves b
      // without one. Types are stored in lower case.
      if (ty && ty->token_type == TK_ID) {
        param.ty = ascii_lower(ty->value);
        PTRY(eat());
      }
      custom.params.push_back(std::move(param));
    } while (PTRY(eat_if(TK_COMMA)));
    PTRY(expect(TK_RP));
  }
  const std::string_view base_kw = PTRY(take_word("expected BASE keyword"));
  if (!quarn_common::eq_ignore_ascii_case(base_kw, "base"))
    return std::unexpected(Error::parse_error("expected BASE, got " + lexer::to_utf8(base_kw)));
  // Lowering the case first lets the plain comparisons below accept any spelling, such as TEXT or
  // Text, and stores one form for later users.
  custom.base = ascii_lower(PTRY(take_word("expected base type name")));
  if (custom.base != "text" && custom.base != "integer" && custom.base != "real" && custom.base != "blob")
    return std::unexpected(Error::parse_error("invalid base type '" + lexer::to_utf8(custom.base) +
                                              "', must be one of: text, integer, real, blob"));
  // Clauses may come in any order. A repeated DEFAULT, ENCODE or DECODE replaces the earlier
  // expression, while each OPERATOR clause adds an entry.
  while (true) {
    const Token* c = PTRY(peek());
    if (!c) break;
    if (c->token_type == TK_DEFAULT) {
      PTRY(eat());
      custom.default_ = PTRY(parse_expr(0));
      continue;
    }
    if (c->token_type != TK_ID) break;
    if (quarn_common::eq_ignore_ascii_case(c->value, "encode")) {
      PTRY(eat());
      custom.encode = PTRY(parse_expr(0));
    } else if (quarn_common::eq_ignore_ascii_case(c->value, "decode")) {
      PTRY(eat());
      custom.decode = PTRY(parse_expr(0));
    } else if (quarn_common::eq_ignore_ascii_case(c->value, "operator")) {
      PTRY(eat());
      const Token* lit = PTRY(expect(TK_STRING));
      std::string_view text = lit->value;
      // Removes the enclosing single quotes, so the literal '+' is stored as +. The size test
      // keeps a lone quote character from counting as both the opening and the closing one.
      if (text.size() > 1 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
      ast::TypeOperator op;
      op.op = std::string(text);
      const Token* n = PTRY(peek());
      // An operator has three forms: a parenthesised operand, TK_PTR and a function name; a bare
      // function name; or neither, in which case func_name is left as constructed and the next
      // token is handled by the clause loop.
      if (n && n->token_type == TK_LP) {
        PTRY(eat());
        PTRY(eat());  // the operand name, whatever it is
        PTRY(expect(TK_RP));
        PTRY(expect(TK_PTR));
        const Token* f = PTRY(eat());
        if (!f || f->token_type != TK_ID)
          return std::unexpected(Error::parse_error("expected function name in OPERATOR clause"));
        op.func_name = std::string(f->value);
      } else if (n && n->token_type == TK_ID && !is_clause_word(n->value)) {
        op.func_name = std::string(n->value);
        PTRY(eat());
      }
      custom.operators.push_back(std::move(op));
    } else {
      break;
    }
  }
  ct.body.v = std::move(custom);
  return ast::Stmt(std::move(ct));
}

}  // namespace quarn_parser::parser
