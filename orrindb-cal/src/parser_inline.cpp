// EXISTS, HISTORY, EXPLAIN, DESCRIBE, REVERT, FORGET and DROP, and the
// reason clause every write statement ends with.
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {

// Builds the short statements, most of which need little more than a keyword, a hash or a quoted
// name. Each reader saves the starting span, consumes its keyword, reads its operands in a fixed
// order and sets the span at the end. Only conditions and the statement wrapped by EXPLAIN go back
// into the larger grammar. REVERT ends with a reason, which must be introduced by REASON or
// BECAUSE; leaving it out is an error of its own kind and not a generic unexpected token.
CalResult<std::string> Parser::parse_reason_clause() {
  if (at_end()) return std::unexpected(CalError::missing_reason(Span::end_of_input()));
  if (!at(TokenKind::Reason) && !at(TokenKind::Because))
    return std::unexpected(CalError::missing_reason(tokens[pos].span));
  ++pos;
  const Span at_text = current_position();
  std::string reason = CTRY(parse_string_literal());
  // The limit applies to scalar_count and not to the byte length, so accented text is not cut
  // short by its encoding. A reason of 500 passes and 501 is refused.
  const uint64_t chars = scalar_count(reason);
  if (chars > 500) return std::unexpected(CalError::reason_too_long(chars, 500, at_text));
  return reason;
}

CalResult<CalStatement> Parser::parse_exists() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Exists));
  ExistsStmt e;
  // EXISTS with a hash or $parameter is shorthand. It becomes a search over all grain types with
  // the condition hash = value, so later stages see the same shape as for a written WHERE.
  if (at(TokenKind::HashLiteral) || at(TokenKind::Parameter)) {
    Value v = at(TokenKind::HashLiteral) ? Value::hash(CTRY(parse_hash_literal()))
                                         : Value::parameter(CTRY(parse_parameter()));
    e.grain_type = GrainTypePlural::All;
    // The clause span is nullopt because no WHERE keyword was written that it could point at.
    e.where_clause = WhereClause{Condition::comparison("hash", Comparator::Eq, std::move(v)), std::nullopt};
  } else {
    // In the long form the grain type is required, and ABOUT must come before WHERE.
    e.grain_type = CTRY(parse_grain_type_plural());
    if (at(TokenKind::About)) {
      const Span s = tokens[pos++].span;
      e.about = AboutClause{CTRY(parse_string_literal()), s};
    }
    if (at(TokenKind::Where)) {
      const Span s = tokens[pos++].span;
      e.where_clause = WhereClause{CTRY(parse_condition_or()), s};
    }
  }
  e.span = statement_span(start);
  return CalStatement{std::move(e)};
}

CalResult<CalStatement> Parser::parse_history() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::History));
  // OF is optional and its result is ignored on purpose: HISTORY OF and HISTORY mean the same.
  eat_exact(TokenKind::Of);
  HistoryStmt h;
  // The statement carries either a condition or a hash, never both; without WHERE the hash is
  // required.
  if (at(TokenKind::Where)) {
    const Span s = tokens[pos++].span;
    h.where_clause = WhereClause{CTRY(parse_condition_or()), s};
  } else {
    h.hash = CTRY(parse_hash_literal());
  }
  if (eat_exact(TokenKind::Diff)) h.diff_target = CTRY(parse_hash_literal());
  h.span = statement_span(start);
  return CalStatement{std::move(h)};
}

// EXPLAIN raises the shared nesting counter, so EXPLAIN EXPLAIN ... stops at
// the same depth as brackets do and never exhausts the stack.
CalResult<CalStatement> Parser::parse_explain() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Explain));
  CTRY(enter_nesting());
  CalStatement inner = CTRY(parse_statement());
  leave_nesting();
  std::string_view refused;
  // The test needs the parsed statement, so a syntax error inside it is reported before the
  // refusal. Kinds not named here are accepted, including EXPLAIN itself, so a new statement kind
  // that must not be explained needs its own case.
  switch (inner.kind()) {
    case CalStatement::Kind::Describe: refused = "DESCRIBE"; break;
    case CalStatement::Kind::DefineTemplate: refused = "DEFINE TEMPLATE"; break;
    case CalStatement::Kind::DropTemplate: refused = "DROP TEMPLATE"; break;
    case CalStatement::Kind::DefineQuery: refused = "DEFINE QUERY"; break;
    case CalStatement::Kind::DropQuery: refused = "DROP QUERY"; break;
    default: break;
  }
  // An empty refused doubles as the sign that the statement is allowed. The error points at
  // EXPLAIN and not at the inner statement.
  if (!refused.empty()) {
    return std::unexpected(CalError::unexpected_token(
        "EXPLAIN may only wrap statements that produce an execution plan (spec \u00a78.5).",
        "RECALL, ASSEMBLE, set operation, ADD, SUPERSEDE, REVERT, BATCH, or COALESCE",
        std::string(refused) + " statement", start));
  }
  return CalStatement{ExplainStmt{statement_span(start), std::move(inner)}};
}

CalResult<CalStatement> Parser::parse_describe() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Describe));
  DescribeTarget target;
  using K = DescribeTarget::Kind;
  // QUERY is a keyword with its own token kind, so it is tested apart from the other targets,
  // which arrive as identifiers.
  if (eat_exact(TokenKind::Query)) {
    target.kind = K::Query;
    target.name = CTRY(parse_string_literal());
  } else if (at(TokenKind::Ident)) {
    // A reference into tokens, so it still names this word after pos has moved on.
    const std::string& word = tokens[pos].token.text;
    // The qualification is needed because the member function of the same name would hide the free
    // one. Grain types are tried first and so win over the words in the table below.
    if (auto t = orrindb_cal::parse_grain_type_plural(word)) {
      ++pos;
      target.kind = K::GrainType;
      target.grain_type = *t;
    } else {
      static constexpr std::pair<std::string_view, K> kWords[] = {
          {"schema", K::Schema}, {"server", K::Server},     {"capabilities", K::Capabilities},
          {"templates", K::Templates}, {"grammar", K::Grammar}, {"queries", K::Queries}};
      ++pos;
      if (ascii_iequals(word, "fields")) {
        target.kind = K::Fields;
        // The grain type after FIELDS is optional.
        target.grain_type = CTRY(parse_grain_type_plural_opt());
      } else {
        for (const auto& [w, k] : kWords)
          if (ascii_iequals(word, w)) target.kind = k;
      }
    }
  }
  return CalStatement{DescribeStmt{statement_span(start), std::move(target)}};
}

CalResult<CalStatement> Parser::parse_revert() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Revert));
  RevertStmt r;
  // The hash comes first and the reason second; neither may be left out.
  r.hash = CTRY(parse_hash_literal());
  r.reason = CTRY(parse_reason_clause());
  r.span = statement_span(start);
  return CalStatement{std::move(r)};
}

CalResult<CalStatement> Parser::parse_forget() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Forget));
  ForgetStmt f;
  std::string hash = CTRY(parse_hash_literal());
  // The target is a tagged value, and the kind set here tells later stages that the text is a
  // hash.
  f.target = ForgetTarget{ForgetTarget::Kind::Hash, std::move(hash)};
  f.span = statement_span(start);
  return CalStatement{std::move(f)};
}

CalResult<CalStatement> Parser::parse_drop() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Drop));
  if (eat_exact(TokenKind::Template)) {
    std::string name = CTRY(parse_string_literal());
    // The span is built before the name is moved, as members in braces are evaluated from left to
    // right. The name must be quoted here, although DEFINE TEMPLATE also accepts a bare word.
    return CalStatement{DropTemplateStmt{statement_span(start), std::move(name)}};
  }
  if (eat_exact(TokenKind::Query)) {
    std::string name = CTRY(parse_string_literal());
    return CalStatement{DropQueryStmt{statement_span(start), std::move(name)}};
  }
  // Neither branch consumed anything, so pos still marks the token that follows DROP, or the end
  // of input.
  return std::unexpected(CalError::unexpected_token(
      "Use DROP TEMPLATE \"name\" or DROP QUERY \"name\".", "TEMPLATE or QUERY after DROP",
      at_end() ? std::string("end of input") : tokens[pos].token.description(), current_position()));
}

}  // namespace orrindb_cal
