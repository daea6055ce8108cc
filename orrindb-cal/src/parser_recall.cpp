// RECALL, WHERE conditions, the WITH options of a retrieval, CONTRADICTIONS
// and LET extractors.
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/relations.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

// Whether the condition compares, or tests IN, the field (byte for byte).
bool mentions(const Condition& c, std::string_view field) {
  bool found = false;
  for_each_condition(c, [&](const Condition& n) {
    // Only comparisons and IN tests count. A test such as time IS NOT NULL sets no competing bound
    // and does not make the field mentioned. INCLUDE and EXCLUDE do count, because they are stored
    // as In and NotIn.
    if ((n.kind == Condition::Kind::Comparison || n.kind == Condition::Kind::In ||
         n.kind == Condition::Kind::NotIn) &&
        n.field == field) {
      // Kept outside the callback, since the callback's own return value only steers the walk.
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

// Gives the clashes of RECALL one common form: the hint names both clauses and ends with the
// advice, and the short label joins them, as in RECENT + LIMIT.
CalError ambiguous(std::string_view a, std::string_view b, std::string_view advice, const Span& at) {
  std::string hint = "Combination ambiguous per spec \u00a79.8: ";
  hint.append(a).append(" with ").append(b).append(". ").append(advice);
  return CalError::field_not_available(std::move(hint), std::string(a) + " + " + std::string(b), "RECALL", at);
}

// An empty result means the token is no known option, which parse_with_clause answers with a
// warning and not an error. A new option needs a row here, and a case in that method as well if it
// takes arguments.
std::optional<WithOption::Kind> option_kind(TokenKind k) {
  using K = WithOption::Kind;
  switch (k) {
    case TokenKind::Superseded: return K::Superseded;
    case TokenKind::ScoreBreakdown: return K::ScoreBreakdown;
    case TokenKind::Explanation: return K::Explanation;
    case TokenKind::Provenance: return K::Provenance;
    case TokenKind::ContradictionDetection: return K::ContradictionDetection;
    case TokenKind::Diversity: return K::Diversity;
    case TokenKind::Dedup: return K::Dedup;
    case TokenKind::ProgressiveDisclosure: return K::ProgressiveDisclosure;
    case TokenKind::Consistency: return K::Consistency;
    case TokenKind::Locale: return K::Locale;
    case TokenKind::Cache: return K::Cache;
    case TokenKind::Rerank: return K::Rerank;
    case TokenKind::LlmRerank: return K::LlmRerank;
    case TokenKind::QueryExpansion: return K::QueryExpansion;
    case TokenKind::QueryDecompose: return K::QueryDecompose;
    case TokenKind::Hyde: return K::Hyde;
    case TokenKind::ConflictResolution: return K::ConflictResolution;
    case TokenKind::IncludeSources: return K::IncludeSources;
    case TokenKind::AnnotateRelativeTime: return K::AnnotateRelativeTime;
    case TokenKind::RecencyWeight: return K::RecencyWeight;
    case TokenKind::MinScore: return K::MinScore;
    case TokenKind::MultiHop: return K::MultiHop;
    case TokenKind::SessionAffinity: return K::SessionAffinity;
    case TokenKind::SubjectAffinity: return K::SubjectAffinity;
    case TokenKind::SessionCoverage: return K::SessionCoverage;
    case TokenKind::MaxNamespaces: return K::MaxNamespaces;
    case TokenKind::Exhaustive: return K::Exhaustive;
    case TokenKind::SessionCensus: return K::SessionCensus;
    case TokenKind::AggregationIntent: return K::AggregationIntent;
    case TokenKind::PreferenceEnrichment: return K::PreferenceEnrichment;
    default: return std::nullopt;
  }
}

}  // namespace

// Reads the clauses in one fixed order, each of them optional. A clause out of order is not
// consumed here and stays for the caller. Combinations that are well formed but contradict each
// other are refused at the end, when all clauses are known.
CalResult<RecallStmt> Parser::parse_recall_stmt() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Recall));
  RecallStmt r;
  // Remembered for the check against user_id at the end of the method.
  bool my = false;
  if (at(TokenKind::My)) {
    warnings.push_back(CalWarning::unknown_relation("MY (shorthand \u2014 will be desugared at execution time)",
                                                    tokens[pos].span));
    ++pos;
    my = true;
  }
  if (eat_exact(TokenKind::Asterisk)) {
    // A missing grain type means all types, but only if the next token opens one of the clauses
    // listed here. RECALL WHERE k = 1 thus reads like RECALL * WHERE k = 1, while any other token
    // must be a grain type.
    r.grain_type = GrainTypePlural::All;
  } else if (at(TokenKind::Where) || at(TokenKind::Recent) || at(TokenKind::Since) || at(TokenKind::Until) ||
             at(TokenKind::Between) || at(TokenKind::About) || at(TokenKind::Like) || at(TokenKind::Limit) ||
             at(TokenKind::Pipe)) {
    r.grain_type = GrainTypePlural::All;
  } else {
    r.grain_type = CTRY(parse_grain_type_plural());
  }
  // Consumes the keyword if it is next and returns its span, so one call both tests for a clause
  // and supplies the span stored with it.
  auto keyword = [this](TokenKind k) -> std::optional<Span> {
    if (!at(k)) return std::nullopt;
    return tokens[pos++].span;
  };
  if (auto s = keyword(TokenKind::About)) r.about = AboutClause{CTRY(parse_string_literal()), s};
  if (auto s = keyword(TokenKind::Like)) r.like = LikeClause{CTRY(parse_string_literal()), s};
  if (auto s = keyword(TokenKind::Since)) r.since = SinceClause{CTRY(parse_string_literal()), s};
  if (auto s = keyword(TokenKind::Until)) r.until = UntilClause{CTRY(parse_string_literal()), s};
  if (auto s = keyword(TokenKind::Between)) {
    std::string from = CTRY(parse_string_literal());
    // This AND separates the two bounds and must be consumed here, before the test below, where an
    // AND would open the condition.
    CTRY(expect_exact(TokenKind::And));
    std::string to = CTRY(parse_string_literal());
    r.between = BetweenClause{std::move(from), std::move(to), s};
  }
  // A condition may also be introduced by AND, so RECALL facts ABOUT "x" AND k = 1 works without
  // WHERE. Further ANDs belong to the condition and are consumed by parse_condition_or.
  if (auto s = at(TokenKind::Where) ? keyword(TokenKind::Where) : keyword(TokenKind::And))
    r.where_clause = WhereClause{CTRY(parse_condition_or()), s};
  // SINCE and UNTIL may stand before or after the condition. The guard keeps a second one from
  // overwriting the first; it is left unread instead.
  if (!r.since)
    if (auto s = keyword(TokenKind::Since)) r.since = SinceClause{CTRY(parse_string_literal()), s};
  if (!r.until)
    if (auto s = keyword(TokenKind::Until)) r.until = UntilClause{CTRY(parse_string_literal()), s};
  if (auto s = keyword(TokenKind::Recent)) r.recent = RecentClause{CTRY(parse_u64()), s};
  if (keyword(TokenKind::Limit)) {
    // Saved first, so that the error marks the number and not the token after it.
    const Span at_value = current_position();
    const uint64_t limit = CTRY(parse_u64());
    // Accepts 1 to 1000. Zero is refused with the same error, and a huge number, which parse_u64
    // clamps, is still far over the limit.
    if (limit == 0 || limit > 1000) return std::unexpected(CalError::limit_too_large(limit, 1000, at_value));
    r.limit = limit;
  }
  r.contradictions = CTRY(parse_contradictions_clause());

  // These checks run in order and the first clash found is the one reported. Their errors carry
  // the start of the statement, because two clauses are involved.
  if (r.about && r.like)
    return std::unexpected(
        ambiguous("ABOUT", "LIKE", "use ABOUT for semantic search or LIKE for textual similarity, not both.", start));
  if (r.recent && r.limit)
    return std::unexpected(ambiguous("RECENT", "LIMIT", "RECENT N already caps the result count; remove LIMIT.", start));
  // Looks at the whole condition, so a time comparison nested under OR or NOT clashes with SINCE
  // as well.
  if (r.since && r.where_clause && mentions(r.where_clause->condition, "time"))
    return std::unexpected(
        ambiguous("SINCE", "WHERE time", "SINCE is shorthand for WHERE time \u2014 pick one.", start));
  if (r.since && r.between)
    return std::unexpected(ambiguous(
        "SINCE", "BETWEEN", "SINCE sets a lower bound; BETWEEN gives an explicit range \u2014 pick one.", start));
  // MY stands for a condition on user_id, so a written comparison on that field would compete with
  // it.
  if (my && r.where_clause && mentions(r.where_clause->condition, "user_id"))
    return std::unexpected(
        ambiguous("MY", "WHERE user_id",
                  "MY desugars to `WHERE user_id = $current_user_id` \u2014 remove the explicit clause.", start));
  r.span = statement_span(start);
  return r;
}

// ---- conditions: OR over AND over NOT, each level folded to the left ----

CalResult<Condition> Parser::parse_condition_or() {
  // Marks the first operand, so that each combined node spans from there to the last token read.
  const Span first = current_position();
  Condition left = CTRY(parse_condition_and());
  // AND binds tighter because each operand is a full AND chain: a OR b AND c becomes Or(a, And(b,
  // c)). A chain a OR b OR c becomes Or(Or(a, b), c), and the inner node spans only a OR b.
  while (eat_exact(TokenKind::Or)) {
    Condition right = CTRY(parse_condition_and());
    left = Condition::binary(Condition::Kind::Or, std::move(left), std::move(right), statement_span(first));
  }
  return left;
}

CalResult<Condition> Parser::parse_condition_and() {
  const Span first = current_position();
  Condition left = CTRY(parse_condition_unary());
  // Stops at the first token that is not AND, which leaves OR for the level above and a closing
  // parenthesis for the caller that opened it.
  while (eat_exact(TokenKind::And)) {
    Condition right = CTRY(parse_condition_unary());
    left = Condition::binary(Condition::Kind::And, std::move(left), std::move(right), statement_span(first));
  }
  return left;
}

CalResult<Condition> Parser::parse_condition_unary() {
  // NOT covers one primary only, so NOT a = 1 AND b = 2 negates just the first comparison. A
  // second NOT directly after the first is refused, as a primary starts with a field name or a
  // parenthesis; NOT (NOT a = 1) is the accepted form.
  if (at(TokenKind::Not)) {
    const Span s = tokens[pos++].span;
    return Condition::negation(CTRY(parse_condition_primary()), s);
  }
  return parse_condition_primary();
}

CalResult<Condition> Parser::parse_condition_primary() {
  if (eat_exact(TokenKind::LParen)) {
    // The recursion back to parse_condition_or passes through here, so the counter limits how deep
    // parentheses can go.
    CTRY(enter_nesting());
    Condition c = CTRY(parse_condition_or());
    leave_nesting();
    CTRY(expect_exact(TokenKind::RParen));
    // The inner condition is returned as it is. Grouping survives only in the shape of the tree,
    // and the span leaves the parentheses out.
    return c;
  }
  const Span start = current_position();
  std::string field = CTRY(parse_field_name());
  // The end has to be ruled out before tokens[pos] is bound to op below.
  if (at_end())
    return std::unexpected(
        CalError::unexpected_token(std::nullopt, "comparison operator", "<end of query>", std::nullopt));
  using K = Condition::Kind;
  const SpannedToken& op = tokens[pos];
  // Used by every form of test once its operands are consumed, so that the span runs from the
  // field name to the last operand.
  auto done = [&](Condition c) -> CalResult<Condition> {
    c.span = statement_span(start);
    return c;
  };
  auto bad_operator = [&](std::string found, const Span& at) {
    return std::unexpected(CalError::unexpected_token(
        std::nullopt,
        "comparison operator (=, !=, >=, <=, >, <), IN, IS, CONTAINS, STARTS WITH, INCLUDE, or EXCLUDE",
        std::move(found), at));
  };
  // The six comparison signs share one path: only the comparator differs, and each takes exactly
  // one value. If none matches, cmp stays empty and the word operators are tried.
  std::optional<Comparator> cmp;
  switch (op.token.kind) {
    case TokenKind::Eq: cmp = Comparator::Eq; break;
    case TokenKind::NotEq: cmp = Comparator::NotEq; break;
    case TokenKind::Gte: cmp = Comparator::Gte; break;
    case TokenKind::Lte: cmp = Comparator::Lte; break;
    case TokenKind::Gt: cmp = Comparator::Gt; break;
    case TokenKind::Lt: cmp = Comparator::Lt; break;
    default: break;
  }
  if (cmp) {
    ++pos;
    Value v = CTRY(parse_value());
    // A relation name that fails validation only adds a warning and the condition is kept. The
    // check reads v.text and therefore has to come before v is moved into the condition. The field
    // must be spelled exactly relation, without a prefix.
    if (field == "relation" && v.kind == Value::Kind::String)
      if (auto w = validate_relation(v.text)) warnings.push_back(std::move(*w));
    return done(Condition::comparison(std::move(field), *cmp, std::move(v)));
  }
  switch (op.token.kind) {
    case TokenKind::In: {
      ++pos;
      std::vector<Value> values;
      // IN $ids without parentheses stores the parameter as the only value, to be told apart later
      // by its kind.
      if (at(TokenKind::Parameter)) {
        values.push_back(Value::parameter(tokens[pos++].token.text));
      } else {
        values = CTRY(parse_value_list());
      }
      return done(Condition::in_list(K::In, std::move(field), std::move(values)));
    }
    case TokenKind::Not: {
      // After a field name NOT can only begin NOT IN. The next token is examined before pos moves,
      // so the error points at NOT, and both words are then skipped together.
      if (!next_is(TokenKind::In)) return bad_operator("NOT", op.span);
      pos += 2;
      std::vector<Value> values = CTRY(parse_value_list());
      return done(Condition::in_list(K::NotIn, std::move(field), std::move(values)));
    }
    case TokenKind::Is:
      ++pos;
      // NOT is tried first, then a relation category, and NULL last, because expect_exact turns a
      // mismatch into an error and would cut off the alternatives. After IS NOT only NULL is
      // accepted.
      if (eat_exact(TokenKind::Not)) {
        CTRY(expect_exact(TokenKind::Null));
        return done(Condition::unary_field(K::IsNotNull, std::move(field)));
      }
      if (auto category = try_parse_relation_category())
        return done(Condition::unary_field(K::IsCategory, std::move(field), std::move(*category)));
      CTRY(expect_exact(TokenKind::Null));
      return done(Condition::unary_field(K::IsNull, std::move(field)));
    case TokenKind::Include:
    case TokenKind::Exclude: {
      // INCLUDE and EXCLUDE become the same condition kinds as IN and NOT IN, so tags INCLUDE
      // ["a", "b"] is stored like tags IN ("a", "b").
      const bool include = op.token.kind == TokenKind::Include;
      ++pos;
      // Taken before the value is read, so a value of the wrong kind is reported at its own place.
      const Span at_value = current_position();
      Value v = CTRY(parse_value());
      std::vector<Value> values;
      // An array is unpacked so that its elements become the list. A parameter is kept whole as
      // the single entry, as its content is not known while parsing. Any other kind is refused.
      if (v.kind == Value::Kind::Array) {
        values = std::move(v.values);
      } else if (v.kind == Value::Kind::Parameter) {
        values.push_back(std::move(v));
      } else {
        return std::unexpected(CalError::unexpected_token(
            include ? "tags INCLUDE requires an array, e.g. tags INCLUDE [\"tag1\", \"tag2\"]"
                    : "tags EXCLUDE requires an array, e.g. tags EXCLUDE [\"tag1\"]",
            include ? "array literal `[...]` after INCLUDE" : "array literal `[...]` after EXCLUDE",
            std::string(v.kind_name()), at_value));
      }
      return done(Condition::in_list(include ? K::In : K::NotIn, std::move(field), std::move(values)));
    }
    case TokenKind::Ident:
      // CONTAINS and STARTS are no keywords of the lexer, so they arrive as identifiers and are
      // compared without regard to case.
      if (ascii_iequals(op.token.text, "contains")) {
        ++pos;
        std::string text = CTRY(parse_string_literal());
        return done(Condition::unary_field(K::Contains, std::move(field), std::move(text)));
      }
      if (ascii_iequals(op.token.text, "starts")) {
        ++pos;
        // WITH may arrive as a keyword or as an identifier, and both are skipped. The identifier
        // is looked at only if the keyword was not there, so at most one token is consumed.
        if (!eat_exact(TokenKind::With) && at(TokenKind::Ident) && ascii_iequals(tokens[pos].token.text, "with")) ++pos;
        std::string text = CTRY(parse_string_literal());
        return done(Condition::unary_field(K::StartsWith, std::move(field), std::move(text)));
      }
      // Any other identifier is no operator and shares the error below.
      [[fallthrough]];
    default:
      return bad_operator(op.token.description(), op.span);
  }
}

CalResult<std::optional<WhereClause>> Parser::parse_where_clause() {
  // An absent clause is a success with an empty optional; only a broken condition after WHERE is
  // an error. The type is spelled out so that the empty optional becomes the value of the result.
  if (!at(TokenKind::Where)) return std::optional<WhereClause>();
  const Span s = tokens[pos++].span;
  return std::optional<WhereClause>(WhereClause{CTRY(parse_condition_or()), s});
}

CalResult<std::optional<ContradictionsClause>> Parser::parse_contradictions_clause() {
  if (!at(TokenKind::Contradictions)) return std::optional<ContradictionsClause>();
  ContradictionsClause c;
  c.span = tokens[pos++].span;
  // Both OF and the parenthesised statement are optional. CONTRADICTIONS alone still returns an
  // engaged clause, with inner unset.
  eat_exact(TokenKind::Of);
  if (at(TokenKind::LParen)) c.inner = CTRY(parse_paren_statement());
  return std::optional<ContradictionsClause>(std::move(c));
}

CalResult<Extractor> Parser::parse_extractor() {
  // Each attempt leaves pos alone if it fails, so the error at the end names the token that stands
  // in place of the extractor.
  if (eat_exact(TokenKind::Subjects)) return Extractor::Subjects;
  if (eat_exact(TokenKind::Objects)) return Extractor::Objects;
  if (eat_exact(TokenKind::Hashes)) return Extractor::Hashes;
  return std::unexpected(unexpected("SUBJECTS, OBJECTS, or HASHES"));
}

// ---- WITH options ----

CalResult<std::vector<WithOption>> Parser::parse_with_clause() {
  CTRY(expect_exact(TokenKind::With));
  // The loop below reads tokens[pos] without a test of its own, so the end must be ruled out here
  // for the first round and after the comma for later ones.
  if (at_end())
    return std::unexpected(CalError::unexpected_token(std::nullopt, "WITH option", "<end of query>", std::nullopt));
  std::vector<WithOption> out;
  using K = WithOption::Kind;
  // The three paren_ helpers insist on both parentheses. Where an argument is optional, the caller
  // looks for the opening one first and skips the call if it is absent.
  auto paren_number = [this]() -> CalResult<double> {
    CTRY(expect_exact(TokenKind::LParen));
    const double v = CTRY(parse_number());
    CTRY(expect_exact(TokenKind::RParen));
    return v;
  };
  // Goes through parse_u64, so a count such as 2.5 or a negative number is refused here, which
  // paren_number would not do.
  auto paren_count = [this]() -> CalResult<uint64_t> {
    CTRY(expect_exact(TokenKind::LParen));
    const uint64_t v = CTRY(parse_u64());
    CTRY(expect_exact(TokenKind::RParen));
    return v;
  };
  auto paren_string = [this]() -> CalResult<std::string> {
    CTRY(expect_exact(TokenKind::LParen));
    std::string v = CTRY(parse_string_literal());
    CTRY(expect_exact(TokenKind::RParen));
    return v;
  };
  // A level word, then its closing parenthesis.
  auto level = [this](std::initializer_list<std::string_view> allowed, const char* expected,
                      const char* hint) -> CalResult<std::string> {
    // The caller must already have consumed the opening parenthesis; the closing one is consumed
    // here. Words are matched without regard to case and returned in lower case, so FULL and full
    // are stored alike.
    if (at(TokenKind::Ident)) {
      const std::string word = ascii_lower(tokens[pos].token.text);
      for (std::string_view a : allowed) {
        if (word == a) {
          ++pos;
          CTRY(expect_exact(TokenKind::RParen));
          return word;
        }
      }
      return std::unexpected(CalError::unexpected_token(hint, expected, tokens[pos].token.text, tokens[pos].span));
    }
    if (at_end()) return std::unexpected(unexpected(expected));
    return std::unexpected(unexpected(expected, hint));
  };
  while (true) {
    // Keeps referring to the option word while pos moves over its arguments, so later warnings can
    // use its span.
    const SpannedToken& t = tokens[pos];
    const auto kind = option_kind(t.token.kind);
    if (!kind) {
      // An unknown option is skipped with a warning and adds nothing to the result. Only the one
      // token is stepped over.
      warnings.push_back(CalWarning::unknown_extension_option(t.token.description(), t.span));
      ++pos;
    } else {
      ++pos;
      WithOption o;
      o.kind = *kind;
      // Set for options that are read and stored but that the executor does not act on. The caller
      // learns of this through a warning, and the option is still added to the result.
      std::optional<std::string> note;
      switch (*kind) {
        case K::Diversity:
          // With no argument, o.real keeps its default, so diversity can be given with or without
          // a number.
          if (at(TokenKind::LParen)) o.real = CTRY(paren_number());
          break;
        case K::Dedup:
          if (eat_exact(TokenKind::LParen)) {
            o.text = CTRY(parse_field_name());
            CTRY(expect_exact(TokenKind::RParen));
          }
          break;
        case K::ProgressiveDisclosure:
          if (eat_exact(TokenKind::LParen))
            o.text = CTRY(level({"summary", "headlines", "full"}, "one of: summary, headlines, full",
                                "progressive_disclosure level must be summary | headlines | full (spec \u00a74)."));
          note = "progressive_disclosure (parsed but executor no-op)";
          break;
        case K::Consistency:
          // Here the level is required, whereas progressive_disclosure may stand without one.
          CTRY(expect_exact(TokenKind::LParen));
          o.text = CTRY(level({"eventual", "bounded", "linearizable"}, "one of: eventual, bounded, linearizable",
                              "consistency level must be eventual | bounded | linearizable (spec \u00a74)."));
          note = "consistency (parsed but executor no-op)";
          break;
        case K::Locale:
          o.text = CTRY(paren_string());
          note = "locale (parsed but executor no-op)";
          break;
        case K::Cache:
          CTRY(expect_exact(TokenKind::LParen));
          // The name is optional but brings its equals sign with it, so cache(ttl = 60) and
          // cache(60) both store a count of 60.
          if (eat_exact(TokenKind::Ttl)) CTRY(expect_exact(TokenKind::Eq));
          o.count = CTRY(parse_u64());
          CTRY(expect_exact(TokenKind::RParen));
          note = "cache (parsed but executor no-op)";
          break;
        case K::Rerank:
        case K::LlmRerank:
          if (at(TokenKind::LParen)) o.text = CTRY(paren_string());
          break;
        case K::RecencyWeight:
        case K::MinScore:
        case K::SessionAffinity:
        case K::SubjectAffinity:
          // These weights and scores have no default in the grammar, so the parenthesised number
          // is required. No range is checked here.
          o.real = CTRY(paren_number());
          break;
        case K::MultiHop:
        case K::SessionCoverage:
        case K::MaxNamespaces:
          // Whole-number arguments go to count and fractional ones to real, so a reader of the
          // option has to know which field belongs to its kind.
          o.count = CTRY(paren_count());
          break;
        case K::Exhaustive:
          if (at(TokenKind::LParen)) o.count = CTRY(paren_count());
          break;
        case K::SessionCensus:
          if (eat_exact(TokenKind::LParen)) {
            o.count = CTRY(parse_u64());
            // The second argument is allowed only after the first: session_census(5, 0.5) stores 5
            // in count and 0.5 in real, and session_census(5) leaves real unset by this method.
            if (eat_exact(TokenKind::Comma)) o.real = CTRY(parse_number());
            CTRY(expect_exact(TokenKind::RParen));
          }
          break;
        // The remaining options are plain switches, so their kind says everything.
        default:
          break;
      }
      if (note) warnings.push_back(CalWarning::unknown_extension_option(std::move(*note), t.span));
      // Options keep their written order, and one given twice is stored twice.
      out.push_back(std::move(o));
    }
    if (!eat_exact(TokenKind::Comma)) break;
    // Allows a trailing comma before FORMAT, a pipe or the end of input. The end test also
    // protects the read of tokens[pos] at the top of the loop.
    if (at_end() || at(TokenKind::Format) || at(TokenKind::Pipe)) break;
  }
  return out;
}

}  // namespace orrindb_cal
