// The small readers every statement reader uses: exact tokens, names,
// literals, values and IN lists.
#include <cmath>

#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

// Holds the lowest layer of the parser, on which the statement readers are built. The required
// readers return an error and eat_exact returns false when the token does not fit, and in nearly
// all cases pos then stays put, so the error names the offending token. Values can contain arrays
// of values, and the shared nesting counter bounds that recursion. This limit applies to
// parenthesised IN lists and not to array literals.
constexpr size_t kMaxInValues = 100;

}  // namespace

CalResult<Token> Parser::expect_exact(const Token& t) {
  // The end is handled first because there is no token to compare or describe there, and the error
  // then carries no span.
  if (at_end()) {
    return std::unexpected(CalError::unexpected_token(std::nullopt, t.description(), "<end of query>", std::nullopt));
  }
  if (tokens[pos].token == t) return tokens[pos++].token;
  return std::unexpected(
      CalError::unexpected_token(std::nullopt, t.description(), tokens[pos].token.description(), tokens[pos].span));
}

// The optional counterpart of expect_exact: a mismatch is not an error and leaves pos alone, so
// callers can chain alternatives.
bool Parser::eat_exact(TokenKind k) {
  if (!at(k)) return false;
  ++pos;
  return true;
}

// Looks two tokens ahead without consuming any, so that WITH VARS can be told from a WITH that
// introduces options.
bool Parser::peek_next_is_vars() const { return at(TokenKind::With) && next_is(TokenKind::Vars); }

CalResult<std::string> Parser::parse_label() {
  if (at_end()) return std::unexpected(unexpected("label name"));
  const Token& t = tokens[pos].token;
  // An identifier keeps its case, whereas a keyword used as a label is returned in lower case
  // below.
  if (t.kind == TokenKind::Ident) {
    ++pos;
    return t.text;
  }
  const auto ordinal = static_cast<int>(t.kind);
  // Relies on the order of the TokenKind enum: each kind up to Arrow counts as usable for a label,
  // and the few later ones are named one by one. Adding or moving an enumerator can change which
  // labels are accepted.
  if (ordinal <= static_cast<int>(TokenKind::Arrow) || t.kind == TokenKind::Asterisk ||
      t.kind == TokenKind::Semicolon || t.kind == TokenKind::Dollar || t.kind == TokenKind::Hash ||
      t.kind == TokenKind::UnterminatedString) {
    ++pos;
    return ascii_lower(t.description());
  }
  return std::unexpected(unexpected("label name"));
}

CalResult<std::string> Parser::parse_identifier() {
  if (at_end()) return std::unexpected(unexpected("identifier"));
  const SpannedToken& t = tokens[pos];
  switch (t.token.kind) {
    // These keywords double as field names. They are returned in lower case, so SCOPE and scope
    // give the same field, while a plain identifier keeps the case it was written in.
    case TokenKind::Scope:
    case TokenKind::Priority:
    case TokenKind::On:
    case TokenKind::When:
    case TokenKind::Bind:
      ++pos;
      return ascii_lower(token_word(t.token.kind));
    case TokenKind::Ident:
      ++pos;
      if (is_destructive_keyword(t.token.text)) {
        return std::unexpected(CalError::unexpected_token(std::string(kDestructiveWordHint), "a field name or grain type",
                                                          t.token.text, t.span));
      }
      return t.token.text;
    default:
      return std::unexpected(unexpected("identifier"));
  }
}

CalResult<std::string> Parser::parse_field_name() {
  std::string name = CTRY(parse_identifier());
  // Takes at most one dot. For a.b.c the result is a.b, and the second dot remains as the next
  // token.
  if (eat_exact(TokenKind::Dot)) {
    name.push_back('.');
    name += CTRY(parse_identifier());
  }
  return name;
}

CalResult<std::string> Parser::parse_string_literal() {
  // Tested first so that the two errors below can differ: at the end of input the advice about
  // quotes would not help. An empty string is a valid literal.
  if (at(TokenKind::StringLiteral)) return tokens[pos++].token.text;
  if (at_end()) return std::unexpected(unexpected("string literal"));
  return std::unexpected(unexpected("string literal", "string values must be enclosed in double quotes"));
}

CalResult<double> Parser::parse_number() {
  if (at(TokenKind::NumberLiteral)) return tokens[pos++].token.number;
  return std::unexpected(unexpected("number literal"));
}

CalResult<uint64_t> Parser::parse_u64() {
  // Taken before parse_number moves pos, so that an invalid number is reported where it stands.
  const Span at_number = current_position();
  const double n = CTRY(parse_number());
  // Lets only whole, non-negative numbers through. For 2.5 the difference is 0.5, and for infinity
  // or NaN it is NaN, so all of these are refused. Numbers arrive as double, so above 2^53
  // neighbouring integers may already have merged.
  if (n >= 0 && n - std::trunc(n) == 0) {
    // Converting a double of 2^64 or more to uint64_t is undefined, so such values are clamped to
    // the maximum first.
    if (n >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(n);
  }
  return std::unexpected(CalError::invalid_number(n, at_number));
}

CalResult<std::string> Parser::parse_hash_literal() {
  if (at(TokenKind::HashLiteral)) return tokens[pos++].token.text;
  if (at_end()) return std::unexpected(unexpected("hash literal (sha256:...)"));
  return std::unexpected(unexpected("hash literal (sha256:...)", "hash literals use the format sha256:<hex digits>"));
}

CalResult<std::string> Parser::parse_parameter() {
  if (at(TokenKind::Parameter)) return tokens[pos++].token.text;
  return std::unexpected(unexpected("$parameter"));
}

CalResult<Value> Parser::parse_value() {
  if (at_end()) return std::unexpected(unexpected("a value"));
  switch (tokens[pos].token.kind) {
    case TokenKind::StringLiteral: return Value::string(CTRY(parse_string_literal()));
    case TokenKind::NumberLiteral: return Value::of_number(CTRY(parse_number()));
    case TokenKind::True: ++pos; return Value::of_boolean(true);
    case TokenKind::False: ++pos; return Value::of_boolean(false);
    case TokenKind::HashLiteral: return Value::hash(CTRY(parse_hash_literal()));
    case TokenKind::Parameter: return Value::parameter(CTRY(parse_parameter()));
    case TokenKind::LBracket: {
      ++pos;
      // Each open bracket raises the counter before the recursive call, so deeply nested arrays
      // end in an error and not in a stack overflow.
      CTRY(enter_nesting());
      std::vector<Value> values;
      if (!at(TokenKind::RBracket)) {
        while (true) {
          values.push_back(CTRY(parse_value()));
          // A comma right before the bracket ends the list, so [1, 2,] holds two values. [] is
          // valid and empty, but [,] is not, as parse_value refuses the comma.
          if (!eat_exact(TokenKind::Comma) || at(TokenKind::RBracket)) break;
        }
      }
      leave_nesting();
      CTRY(expect_exact(TokenKind::RBracket));
      return Value::array(std::move(values));
    }
    default:
      return std::unexpected(unexpected("a value (string, number, boolean, hash, $parameter, or [array])"));
  }
}

CalResult<std::vector<Value>> Parser::parse_value_list() {
  CTRY(expect_exact(TokenKind::LParen));
  CTRY(enter_nesting());
  std::vector<Value> values;
  if (!at(TokenKind::RParen)) {
    while (true) {
      values.push_back(CTRY(parse_value()));
      if (!eat_exact(TokenKind::Comma) || at(TokenKind::RParen)) break;
    }
  }
  leave_nesting();
  // Taken before the closing parenthesis is consumed, so both size errors point at it.
  const Span close = current_position();
  CTRY(expect_exact(TokenKind::RParen));
  // Unlike an array literal, an IN list may not be empty. A trailing comma is allowed, and a list
  // of exactly 100 values passes while 101 is refused.
  if (values.empty()) {
    return std::unexpected(CalError::unexpected_token("IN requires one or more values.",
                                                      "at least one value inside IN ( ... )", "empty IN list", close));
  }
  if (values.size() > kMaxInValues)
    return std::unexpected(CalError::in_set_too_large(values.size(), kMaxInValues, close));
  return values;
}

}  // namespace orrindb_cal
