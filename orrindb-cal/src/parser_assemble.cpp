// ASSEMBLE and STREAM ASSEMBLE.
#include <cmath>

#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/text_util.h"
#include "orrindb-text/number_text.h"

namespace orrindb_cal {
namespace {

constexpr uint64_t kMaxNameChars = 64;
constexpr uint64_t kMaxForChars = 256;
constexpr size_t kMaxSources = 8;
// The ceiling is the same for both units: BUDGET 16000 GRAINS passes and 16001 fails, as with
// tokens. It also keeps the later cast to uint32_t lossless.
constexpr uint64_t kMaxBudget = 16000;

// Tokens that cannot be a source label before a colon.
bool never_a_label(TokenKind k) {
  switch (k) {
    case TokenKind::NotEq: case TokenKind::Gte: case TokenKind::Lte: case TokenKind::Gt:
    case TokenKind::Lt: case TokenKind::Eq: case TokenKind::LParen: case TokenKind::RParen:
    case TokenKind::LBracket: case TokenKind::RBracket: case TokenKind::LBrace: case TokenKind::RBrace:
    case TokenKind::Comma: case TokenKind::Pipe: case TokenKind::Slash: case TokenKind::Colon:
    case TokenKind::Dot: case TokenKind::HashLiteral: case TokenKind::Parameter:
    case TokenKind::StringLiteral: case TokenKind::NumberLiteral:
      return true;
    default:
      return false;
  }
}

std::string u64_text(uint64_t v) { return std::to_string(v); }

}  // namespace

// The streaming form has no grammar of its own: parse_assemble reads the statement and the flag is
// set afterwards. The get needs no null check, because a successful parse_assemble returns nothing
// but an AssembleStmt.
CalResult<CalStatement> Parser::parse_stream_assemble() {
  CTRY(expect_exact(TokenKind::Stream));
  CalStatement s = CTRY(parse_assemble());
  s.get<AssembleStmt>()->streaming = true;
  return s;
}

CalResult<CalStatement> Parser::parse_assemble() {
  const Span k = current_position();
  CTRY(expect_exact(TokenKind::Assemble));
  AssembleStmt a;
  if (at(TokenKind::StringLiteral)) {
    a.topic = CTRY(parse_string_literal());
  } else if (at(TokenKind::Ident)) {
    a.topic = tokens[pos++].token.text;
  }
  if (const uint64_t chars = scalar_count(a.topic); chars > kMaxNameChars) {
    return std::unexpected(CalError::unexpected_token(
        "Shorten the ASSEMBLE context name (spec \u00a78.2: max " + u64_text(kMaxNameChars) + " chars).",
        "context name \u2264 " + u64_text(kMaxNameChars) + " characters", u64_text(chars) + "-character context name",
        k));
  }
  // An empty name, whether left out or written as an empty string, leaves context_name unset
  // instead of storing an empty one.
  if (!a.topic.empty()) a.context_name = a.topic;
  if (eat_exact(TokenKind::For)) {
    std::string whom = CTRY(parse_string_literal());
    if (const uint64_t chars = scalar_count(whom); chars > kMaxForChars) {
      return std::unexpected(CalError::unexpected_token(
          "Shorten the ASSEMBLE FOR string (spec \u00a78.2: max " + u64_text(kMaxForChars) + " chars).",
          "FOR string \u2264 " + u64_text(kMaxForChars) + " characters", u64_text(chars) + "-character FOR clause", k));
    }
    a.for_whom = std::move(whom);
  }
  CTRY(expect_exact(TokenKind::From));
  if (at_end())
    return std::unexpected(CalError::unexpected_token(std::nullopt, "FROM source", "<end of query>", std::nullopt));

  // One token of lookahead picks the form: a possible label followed by a colon opens a list of
  // named sources, and anything else is a single source. The end of the query was refused above,
  // so tokens[pos] exists.
  const bool labelled = next_is(TokenKind::Colon) && !never_a_label(tokens[pos].token.kind);
  if (labelled) {
    std::vector<NamedSource> sources;
    do {
      NamedSource n;
      n.span = current_position();
      n.label = CTRY(parse_label());
      CTRY(expect_exact(TokenKind::Colon));
      // In parentheses a labelled source may be any statement that parse_statement accepts;
      // without them it must be a RECALL. On failure CTRY returns past leave_nesting and depth
      // stays raised, which is harmless only because the error ends the parse.
      if (eat_exact(TokenKind::LParen)) {
        CTRY(enter_nesting());
        n.query = CTRY(parse_statement());
        leave_nesting();
        if (at(TokenKind::With) && !next_is(TokenKind::Vars)) n.with_options = CTRY(parse_with_clause());
        CTRY(expect_exact(TokenKind::RParen));
      } else {
        n.query = CalStatement{CTRY(parse_recall_stmt())};
      }
      // Options may stand inside the parentheses, after them, or both; the later ones are
      // appended, so the inner ones stay in front. WITH VARS is not consumed here.
      if (at(TokenKind::With) && !peek_next_is_vars()) {
        for (auto& o : CTRY(parse_with_clause())) n.with_options.push_back(std::move(o));
      }
      sources.push_back(std::move(n));
    } while (eat_exact(TokenKind::Comma));
    // Counted after the whole list is read, so the error gives the real total: ten sources report
    // 10, not 9.
    if (sources.size() > kMaxSources)
      return std::unexpected(CalError::too_many_assemble_sources(sources.size(), kMaxSources, k));
    // Each label is compared with those before it, so the error points at the repeat and not at
    // the first use. With at most 8 sources this takes no more than 28 comparisons.
    for (size_t i = 1; i < sources.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (sources[i].label == sources[j].label)
          return std::unexpected(CalError::duplicate_source_label(sources[i].label, sources[i].span));
    // A placeholder, since the real list is in sources; code that reads an AssembleStmt must look
    // at sources before from.
    a.from = Source{Source::Kind::Parameter, {}, "_multi_source", {}};
    a.sources = std::move(sources);
  } else {
    const SpannedToken& t = tokens[pos];
    switch (t.token.kind) {
      case TokenKind::HashLiteral:
        a.from.kind = Source::Kind::Hashes;
        // The comma is optional, so hashes may follow one another without it, and a trailing comma
        // is accepted.
        while (at(TokenKind::HashLiteral)) {
          a.from.hashes.push_back(CTRY(parse_hash_literal()));
          eat_exact(TokenKind::Comma);
        }
        break;
      case TokenKind::Parameter:
        a.from.kind = Source::Kind::Parameter;
        a.from.name = CTRY(parse_parameter());
        break;
      case TokenKind::Recall:
        a.from.kind = Source::Kind::Query;
        a.from.query = CTRY(parse_recall_stmt());
        break;
      case TokenKind::LParen:
        ++pos;
        CTRY(enter_nesting());
        a.from.kind = Source::Kind::Query;
        a.from.query = CTRY(parse_recall_stmt());
        leave_nesting();
        CTRY(expect_exact(TokenKind::RParen));
        break;
      default: {
        std::optional<GrainTypePlural> type;
        // The qualified name is needed: the member parse_grain_type_plural, which takes no
        // argument, would hide the free function.
        if (t.token.kind == TokenKind::Ident) type = orrindb_cal::parse_grain_type_plural(t.token.text);
        if (!type) {
          return std::unexpected(
              unexpected("source (RECALL ..., $parameter, sha256:..., grain type, or (RECALL ...))"));
        }
        ++pos;
        // A bare grain type is shorthand for a RECALL, built here by hand. WHERE must come before
        // RECENT, and the span covers the type word alone.
        RecallStmt r;
        r.grain_type = *type;
        r.span = t.span;
        if (at(TokenKind::Where)) {
          const Span w = tokens[pos++].span;
          r.where_clause = WhereClause{CTRY(parse_condition_or()), w};
        }
        if (at(TokenKind::Recent)) {
          const Span rs = tokens[pos++].span;
          r.recent = RecentClause{CTRY(parse_u64()), rs};
        }
        a.from.kind = Source::Kind::Query;
        a.from.query = std::move(r);
      }
    }
  }

  // A WHERE directly after a bare grain type has already gone into its RecallStmt; one found here,
  // for instance after a hash list or a parameter, belongs to the ASSEMBLE itself.
  if (auto w = CTRY(parse_where_clause())) {
    if (labelled) {
      return std::unexpected(CalError::unexpected_token(
          "WHERE is not supported with multi-source ASSEMBLE \u2014 apply WHERE inside each source's RECALL instead",
          "BUDGET, PRIORITY, FORMAT, or WITH", "WHERE", w->span));
    }
    a.where_clause = std::move(*w);
  }

  if (eat_exact(TokenKind::Budget)) {
    const Span b = current_position();
    const uint64_t n = CTRY(parse_u64());
    // Values of 2^32 and up are refused before the unit word is read, so this error names tokens;
    // smaller values over the limit wait until the unit is known.
    if (n >= 4294967296ull) return std::unexpected(CalError::assemble_budget_exceeded(n, kMaxBudget, "tokens", b));
    BudgetUnit unit = BudgetUnit::Tokens;
    if (at(TokenKind::Ident)) {
      const std::string word = ascii_lower(tokens[pos].token.text);
      if (word == "tokens" || word == "grains") {
        ++pos;
        if (word == "grains") unit = BudgetUnit::Grains;
      }
    }
    if (n == 0 || n > kMaxBudget) {
      return std::unexpected(CalError::assemble_budget_exceeded(
          n, kMaxBudget, unit == BudgetUnit::Grains ? "grains" : "tokens", b));
    }
    a.budget = BudgetSpec{static_cast<uint32_t>(n), unit, b};
  }

  if (eat_exact(TokenKind::Priority)) {
    std::vector<PrioritySpec> priority;
    // A colon after the first label selects explicit weights for the whole list; otherwise the
    // labels are ranked with > and their weights are derived.
    if (next_is(TokenKind::Colon)) {
      do {
        const Span p = current_position();
        std::string label = CTRY(parse_label());
        CTRY(expect_exact(TokenKind::Colon));
        const double weight = CTRY(parse_number());
        // Written as a negated range test so that a NaN, which fails both comparisons, is refused
        // too.
        if (!(weight >= 0.0 && weight <= 1.0)) {
          return std::unexpected(CalError::unexpected_token("PRIORITY weights must be in the range 0.0 to 1.0",
                                                            "weight between 0.0 and 1.0", orrindb_text::plain_decimal(weight), p));
        }
        priority.push_back(PrioritySpec{std::move(label), weight, p});
      } while (eat_exact(TokenKind::Comma));
    } else {
      do {
        const Span p = current_position();
        priority.push_back(PrioritySpec{CTRY(parse_label()), 0, p});
      } while (eat_exact(TokenKind::Gt));
      const double n = static_cast<double>(priority.size());
      // Ranks become evenly spaced weights from 1 down to 1/n: for a > b > c, n is 3 and the
      // weights are 1, 2/3 and 1/3.
      for (size_t i = 0; i < priority.size(); ++i) priority[i].weight = (n - static_cast<double>(i)) / n;
    }
    // Labels can be checked only against named sources; with a single source they are stored as
    // written.
    if (a.sources) {
      for (const auto& p : priority) {
        bool known = false;
        for (const auto& s : *a.sources) known = known || s.label == p.label;
        if (!known) return std::unexpected(CalError::unknown_priority_label(p.label, p.span));
      }
    }
    a.priority = std::move(priority);
  }

  if (at(TokenKind::Format)) a.format = CTRY(parse_format());

  // Only a WITH that opens with DEDUP is read here; any other is left unconsumed for the caller.
  // Further options in the same clause go to with_options, so they are not lost.
  if (at(TokenKind::With) && next_is(TokenKind::Dedup)) {
    for (auto& o : CTRY(parse_with_clause())) {
      if (o.kind == WithOption::Kind::Dedup) {
        a.assemble_with.push_back(AssembleWithOption{std::move(o.text)});
      } else {
        a.with_options.push_back(std::move(o));
      }
    }
  }
  a.span = statement_span(k);
  return CalStatement{std::move(a)};
}

}  // namespace orrindb_cal
