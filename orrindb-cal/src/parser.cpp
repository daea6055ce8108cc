/*
 * Turns CAL query text into a CalQuery by recursive descent over a token list. The lexer produces
 * the tokens, bind_parameters swaps bound $names for literal tokens, and the Parser then walks the
 * result with one shared cursor, pos. parse_query reads the frame (version prefix, LET bindings,
 * one statement, trailing semicolons), parse_statement picks the statement by its first token, and
 * parse_statement_full adds the stages and clauses that follow it. Methods expect pos on their
 * first token and leave it just past their last. The first error ends the parse, so the cursor and
 * the nesting depth are not rolled back on failure.
 */
#include "orrindb-cal/src/parser.h"

#include "orrindb-cal/src/lexer.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

// Both lists serve only as the "expected" text of errors: this one for words refused by name
// (destructive words, PURGE), the next for any other token that starts no statement. They are
// written by hand, apart from the switch in parse_statement.
constexpr std::string_view kStatementsOrStream =
    "RECALL, EXISTS, ASSEMBLE, HISTORY, EXPLAIN, DESCRIBE, BATCH, COALESCE, ADD, SUPERSEDE, REVERT, FORGET, "
    "DEFINE, DROP, or STREAM";
constexpr std::string_view kStatementsOrRun =
    "RECALL, EXISTS, ASSEMBLE, HISTORY, EXPLAIN, DESCRIBE, BATCH, COALESCE, ADD, SUPERSEDE, REVERT, FORGET, "
    "DEFINE, DROP, or RUN";

// The literal tokens of a bound value, each carrying the $name token's place.
void append_value_tokens(std::vector<SpannedToken>& out, const Value& v, const SpannedToken& at) {
  // The copied text and span make an error about a bound value point at the $name in the query,
  // since the value itself has no place there.
  auto push = [&](Token t) { out.push_back(SpannedToken{std::move(t), at.text, at.span}); };
  switch (v.kind) {
    case Value::Kind::String: push(Token::with_text(TokenKind::StringLiteral, v.text)); break;
    case Value::Kind::Number: push(Token::of_number(v.number)); break;
    case Value::Kind::Boolean: push(Token::of(v.boolean ? TokenKind::True : TokenKind::False)); break;
    case Value::Kind::Hash: push(Token::with_text(TokenKind::HashLiteral, v.text)); break;
    // A value that is itself a parameter is emitted as a parameter token and not looked up again,
    // so binding cannot loop.
    case Value::Kind::Parameter: push(Token::with_text(TokenKind::Parameter, v.text)); break;
    case Value::Kind::Array:
      push(Token::of(TokenKind::LBracket));
      for (size_t i = 0; i < v.values.size(); ++i) {
        if (i) push(Token::of(TokenKind::Comma));
        // An array of two strings becomes five tokens, [ "a" , "b" ], all with the same span; an
        // empty array becomes just the two brackets.
        append_value_tokens(out, v.values[i], at);
      }
      push(Token::of(TokenKind::RBracket));
      break;
  }
}

// Binding works on tokens, not on text: a string value that contains quotes or keywords stays one
// string literal and cannot change the shape of the statement. A parameter without an entry in
// params passes through as a parameter token.
std::vector<SpannedToken> bind_parameters(std::vector<SpannedToken> tokens, const ParamMap& params) {
  if (params.empty()) return tokens;
  std::vector<SpannedToken> out;
  out.reserve(tokens.size());
  for (SpannedToken& t : tokens) {
    if (t.token.kind == TokenKind::Parameter) {
      if (auto it = params.find(t.token.text); it != params.end()) {
        // The reference t points into the input list, not into out, so it stays valid when an
        // array value makes out grow past its reserved size.
        append_value_tokens(out, it->second, t);
        continue;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Decides whether a stage can begin without a pipe. It must accept the same tokens as read_stage
// in parse_statement_full: one missing here would work only after a pipe, and one missing there
// would be reported as an unexpected token.
bool is_stage_start(const SpannedToken& t) {
  switch (t.token.kind) {
    case TokenKind::Select:
    case TokenKind::Count:
    case TokenKind::First:
    case TokenKind::Group:
    case TokenKind::Subjects:
    case TokenKind::Objects:
    case TokenKind::Hashes:
    case TokenKind::Project:
    case TokenKind::Limit:
    case TokenKind::Offset:
    case TokenKind::Order:
      return true;
    case TokenKind::Ident:
      return ascii_iequals(t.token.text, "sort");
    default:
      return false;
  }
}

}  // namespace

CalResult<CalQuery> parse_with_params(std::string_view text, const ParamMap& params) {
  return parse_at_depth(text, params, 0);
}

// The given depth is where nesting starts to count, so a query parsed on behalf of another one can
// share a single kMaxNesting budget with it.
CalResult<CalQuery> parse_at_depth(std::string_view text, const ParamMap& params, size_t depth) {
  // Checked before tokenizing, which bounds the lexer's work. Only the query text counts; bound
  // values are added later and are not measured here.
  if (text.size() > kMaxQueryBytes) return std::unexpected(CalError::query_too_long(text.size(), kMaxQueryBytes));
  if (is_blank(text)) return std::unexpected(CalError::empty_query());
  std::string normalised;
  auto tokens = CTRY(Lexer::tokenize(text, normalised));
  if (tokens.empty()) return std::unexpected(CalError::empty_query(Span::end_of_input()));
  Parser p(bind_parameters(std::move(tokens), params), std::move(normalised));
  p.depth = depth;
  return p.parse_query();
}

Parser::Parser(std::vector<SpannedToken> toks, std::string src)
    : tokens(std::move(toks)), source(std::move(src)) {}

// ---- positions and errors ----

Span Parser::current_position() const { return pos < tokens.size() ? tokens[pos].span : Span::end_of_input(); }

// Unlike current_position, this yields no span at the end of input, so an error there carries no
// position instead of an end-of-input one.
std::optional<Span> Parser::current_or_none() const {
  if (pos < tokens.size()) return tokens[pos].span;
  return std::nullopt;
}

std::string Parser::found_text() const {
  return pos < tokens.size() ? tokens[pos].token.description() : std::string("<end of query>");
}

// Runs from the given start to the end of the last consumed token, so it has to be called after
// the construct's final token has been taken.
Span Parser::statement_span(const Span& start) const {
  return Span{start.start, pos > 0 ? tokens[pos - 1].span.end : 0, start.line, start.column};
}

CalError Parser::unexpected(std::string expected, std::optional<std::string> hint) const {
  return CalError::unexpected_token(std::move(hint), std::move(expected), found_text(), current_or_none());
}

CalResult<bool> Parser::enter_nesting() {
  ++depth;
  // The depth is raised first and tested after: kMaxNesting levels are accepted, and the next one
  // is refused with its own number. Each successful call needs a matching leave_nesting.
  if (depth > kMaxNesting) return std::unexpected(CalError::nesting_too_deep(depth, kMaxNesting, current_position()));
  return true;
}

// ---- the query frame ----

CalResult<CalQuery> Parser::parse_query() {
  if (at(TokenKind::Cal)) {
    const Span cal = tokens[pos].span;
    ++pos;
    CTRY(expect_exact(TokenKind::Slash));
    const uint64_t version = CTRY(parse_u64());
    // The prefix is optional, but when present it must be CAL/1; the error points at the CAL token
    // rather than the number.
    if (version != 1) return std::unexpected(CalError::unsupported_version(version, cal));
  }
  CalQuery q;
  while (at(TokenKind::Let)) {
    const Span let = tokens[pos].span;
    ++pos;
    LetBinding b;
    b.name = CTRY(parse_parameter());
    CTRY(expect_exact(TokenKind::Eq));
    // The extractor may come before the recall, as in SUBJECTS OF (RECALL ...), or after it, with
    // or without a pipe. OF and the parentheses are both optional in the first form.
    if (at(TokenKind::Subjects) || at(TokenKind::Objects) || at(TokenKind::Hashes)) {
      b.extractor = CTRY(parse_extractor());
      eat_exact(TokenKind::Of);
      if (at(TokenKind::LParen)) {
        ++pos;
        CTRY(enter_nesting());
        b.statement = CalStatement{CTRY(parse_recall_stmt())};
        leave_nesting();
        CTRY(expect_exact(TokenKind::RParen));
      } else {
        b.statement = CalStatement{CTRY(parse_recall_stmt())};
      }
    } else {
      b.statement = CalStatement{CTRY(parse_recall_stmt())};
      if (at(TokenKind::Pipe)) {
        ++pos;
        warnings.push_back(CalWarning::bare_pipe_deprecated(current_position()));
        b.extractor = CTRY(parse_extractor());
      } else if (at(TokenKind::Subjects) || at(TokenKind::Objects) || at(TokenKind::Hashes)) {
        b.extractor = CTRY(parse_extractor());
      }
    }
    // The semicolon is required after each binding, even before the main statement, and is
    // consumed before the span is taken, so the span includes it.
    CTRY(expect_exact(TokenKind::Semicolon));
    b.span = statement_span(let);
    q.let_bindings.push_back(std::move(b));
  }
  FullStatement full = CTRY(parse_statement_full());
  while (at(TokenKind::Semicolon)) ++pos;
  // Leftover tokens are an error, not ignored. This is also where a clause that
  // parse_statement_full declined, such as a second FORMAT, gets reported.
  if (!at_end()) {
    return std::unexpected(
        unexpected("end of query", "a query is one statement; use BATCH { stmt1 ; stmt2 } to run several"));
  }
  q.statement = std::move(full.statement);
  q.pipeline = std::move(full.pipeline);
  q.with_options = std::move(full.with_options);
  q.format = std::move(full.format);
  q.user_vars = std::move(full.user_vars);
  // Taken after the statement has been parsed, because LET bindings and pipeline stages both add
  // to the same list.
  q.warnings = warnings;
  q.version = 1;
  return q;
}

// ---- statement dispatch ----

CalResult<CalStatement> Parser::parse_statement() {
  // These words reach the parser as plain identifiers, so they are caught before the switch, whose
  // default case would report them without the hint.
  if (at(TokenKind::Ident) && is_destructive_keyword(tokens[pos].token.text)) {
    return std::unexpected(CalError::unexpected_token(std::string(kDestructiveWordHint), std::string(kStatementsOrStream),
                                                      tokens[pos].token.text, tokens[pos].span));
  }
  // Guards the token accesses below. It also catches input that stops right after an opening
  // parenthesis or brace.
  if (at_end()) return std::unexpected(CalError::empty_query());
  switch (tokens[pos].token.kind) {
    case TokenKind::Recall: {
      // Only a recall or a parenthesised statement can be the left side of a set operation; other
      // statements need parentheses to take part.
      CalStatement first{CTRY(parse_recall_stmt())};
      return parse_set_op_tail(std::move(first));
    }
    case TokenKind::LParen: {
      CalStatement first = CTRY(parse_paren_statement());
      return parse_set_op_tail(std::move(first));
    }
    case TokenKind::Assemble: return parse_assemble();
    case TokenKind::Stream: return parse_stream_assemble();
    case TokenKind::Batch: return parse_batch();
    case TokenKind::Coalesce: return parse_coalesce();
    case TokenKind::Add: return parse_add();
    case TokenKind::Supersede: return parse_supersede();
    case TokenKind::Accumulate: return parse_accumulate();
    case TokenKind::Run: return parse_run_query();
    case TokenKind::Define:
      if (next_is(TokenKind::Template)) return parse_define_template();
      if (next_is(TokenKind::Query)) return parse_define_query();
      // The error names the token after DEFINE as the one found, but its span is that of DEFINE,
      // which exists even when the query ends there.
      return std::unexpected(CalError::unexpected_token(
          "Use DEFINE TEMPLATE or DEFINE QUERY.", "TEMPLATE or QUERY after DEFINE",
          next() ? next()->token.description() : std::string("end of input"), tokens[pos].span));
    case TokenKind::Exists: return parse_exists();
    case TokenKind::History: return parse_history();
    case TokenKind::Explain: return parse_explain();
    case TokenKind::Describe: return parse_describe();
    case TokenKind::Revert: return parse_revert();
    case TokenKind::Forget: return parse_forget();
    case TokenKind::Drop: return parse_drop();
    case TokenKind::Purge:
      return std::unexpected(CalError::unexpected_token(
          "PURGE is not part of CAL grammar. Use FORGET <hash> to tombstone a single grain; bulk erasure is a "
          "host-level operation.",
          std::string(kStatementsOrStream), "PURGE", tokens[pos].span));
    default:
      return std::unexpected(CalError::unexpected_token(std::nullopt, std::string(kStatementsOrRun),
                                                        tokens[pos].token.description(), tokens[pos].span));
  }
}

// Returns the statement unchanged when no set operator follows, so callers can pass every first
// operand through it.
CalResult<CalStatement> Parser::parse_set_op_tail(CalStatement first) {
  auto op_of = [this]() -> std::optional<SetOperator> {
    if (at(TokenKind::Union)) return SetOperator::Union;
    if (at(TokenKind::Intersect)) return SetOperator::Intersect;
    if (at(TokenKind::Except)) return SetOperator::Except;
    return std::nullopt;
  };
  const auto op = op_of();
  if (!op) return first;
  const Span start = tokens[pos].span;
  ++pos;
  SetOpStmt s;
  s.op = *op;
  s.operands.push_back(std::move(first));
  while (true) {
    if (at(TokenKind::LParen)) {
      s.operands.push_back(CTRY(parse_paren_statement()));
    } else {
      s.operands.push_back(CalStatement{CTRY(parse_recall_stmt())});
    }
    if (!op_of()) break;
    // Four operands are the limit. After A UNION B UNION C UNION D, a further operator is refused
    // at its own position, before a fifth operand is read. A parenthesised group counts as one
    // operand here and keeps its own count inside.
    if (s.operands.size() >= 4) return std::unexpected(CalError::too_many_set_operands(5, 4, tokens[pos].span));
    ++pos;
  }
  s.span = statement_span(start);
  return CalStatement{std::move(s)};
}

CalResult<CalStatement> Parser::parse_paren_statement() {
  CTRY(expect_exact(TokenKind::LParen));
  CTRY(enter_nesting());
  // Goes through parse_statement, not parse_statement_full, so the stage and clause loops of the
  // latter do not run inside the parentheses.
  CalStatement inner = CTRY(parse_statement());
  leave_nesting();
  CTRY(expect_exact(TokenKind::RParen));
  return inner;
}

CalResult<CalStatement> Parser::parse_brace_statement() {
  CTRY(expect_exact(TokenKind::LBrace));
  CTRY(enter_nesting());
  CalStatement inner = CTRY(parse_statement());
  leave_nesting();
  CTRY(expect_exact(TokenKind::RBrace));
  return inner;
}

// ---- statement with pipeline and clauses ----

namespace {

// Limits the stages read by the first loop of parse_statement_full; filters added by a trailing
// WHERE are not counted.
constexpr size_t kMaxStages = 5;
// ASCII only and independent of the locale, so accented letters are refused in variable names.
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr uint64_t kMaxLimit = 1000;
constexpr size_t kMaxUserVars = 10;
constexpr size_t kMaxUserVarBytes = 1024;

}  // namespace

CalResult<FullStatement> Parser::parse_statement_full() {
  FullStatement f{CTRY(parse_statement()), {}, {}, {}, {}};

  // One stage, its keyword at pos.
  auto read_stage = [this]() -> CalResult<PipelineStage> {
    PipelineStage s;
    s.span = current_position();
    // Needs pos to be on a token; the stage loop checks for the end of input before it calls this.
    const SpannedToken& t = tokens[pos];
    using K = PipelineStage::Kind;
    auto direction = [&] {
      if (at(TokenKind::Desc)) {
        ++pos;
        s.descending = true;
      } else if (at(TokenKind::Asc)) {
        ++pos;
      }
    };
    switch (t.token.kind) {
      case TokenKind::Select:
        ++pos;
        s.kind = K::Select;
        s.fields.push_back(CTRY(parse_identifier()));
        while (eat_exact(TokenKind::Comma)) s.fields.push_back(CTRY(parse_identifier()));
        return s;
      case TokenKind::Order:
        ++pos;
        s.kind = K::OrderBy;
        CTRY(expect_exact(TokenKind::By));
        s.field = CTRY(parse_identifier());
        direction();
        return s;
      case TokenKind::Limit: {
        ++pos;
        s.kind = K::Limit;
        const Span at_value = current_position();
        s.value = CTRY(parse_u64());
        // The range is 1 to 1000 inclusive; 0 and 1001 are refused through the same error. OFFSET
        // has no bound here.
        if (s.value == 0 || s.value > kMaxLimit)
          return std::unexpected(CalError::limit_too_large(s.value, kMaxLimit, at_value));
        return s;
      }
      case TokenKind::Offset:
        ++pos;
        s.kind = K::Offset;
        s.value = CTRY(parse_u64());
        return s;
      case TokenKind::Count: ++pos; s.kind = K::Count; return s;
      case TokenKind::First: ++pos; s.kind = K::First; return s;
      case TokenKind::Subjects: ++pos; s.kind = K::Subjects; return s;
      case TokenKind::Objects: ++pos; s.kind = K::Objects; return s;
      case TokenKind::Hashes: ++pos; s.kind = K::Hashes; return s;
      case TokenKind::Group:
        ++pos;
        s.kind = K::GroupBy;
        CTRY(expect_exact(TokenKind::By));
        s.field = CTRY(parse_identifier());
        return s;
      case TokenKind::Project:
        ++pos;
        s.kind = K::Project;
        do {
          ProjectField p;
          p.field = CTRY(parse_identifier());
          // AS directly after a projected field is taken as its alias, so an output format that
          // follows PROJECT has to be introduced by FORMAT.
          if (eat_exact(TokenKind::As)) p.alias = CTRY(parse_identifier());
          s.project.push_back(std::move(p));
        } while (eat_exact(TokenKind::Comma));
        return s;
      default:
        // "sort" is no keyword token but an identifier matched in any letter case. It gives the
        // same OrderBy stage as ORDER BY, without a BY.
        if (t.token.kind == TokenKind::Ident && ascii_iequals(t.token.text, "sort")) {
          ++pos;
          s.kind = K::OrderBy;
          s.field = CTRY(parse_identifier());
          direction();
          return s;
        }
        return std::unexpected(unexpected(
            "pipeline stage (SELECT, ORDER BY, LIMIT, OFFSET, COUNT, FIRST, SUBJECTS, OBJECTS, HASHES, GROUP BY, "
            "PROJECT)"));
    }
  };

  size_t stages = 0;
  while (!at_end()) {
    if (at(TokenKind::Pipe)) {
      // Tested before the stage is read: with five stages done, the sixth is refused and reported
      // as 6 of 5.
      if (stages == kMaxStages)
        return std::unexpected(CalError::too_many_pipeline_stages(stages + 1, kMaxStages, tokens[pos].span));
      ++pos;
      warnings.push_back(CalWarning::bare_pipe_deprecated(current_position()));
      if (at_end())
        return std::unexpected(CalError::unexpected_token(std::nullopt, "pipeline stage", "<end of query>", std::nullopt));
    } else if (is_stage_start(tokens[pos])) {
      if (stages == kMaxStages)
        return std::unexpected(CalError::too_many_pipeline_stages(stages + 1, kMaxStages, tokens[pos].span));
    } else {
      break;
    }
    f.pipeline.push_back(CTRY(read_stage()));
    ++stages;
  }

  while (!at_end()) {
    const TokenKind k = tokens[pos].token.kind;
    // AS followed by OF is not a format and is left alone. Once a format is set, another FORMAT or
    // AS matches no branch and ends the loop.
    if ((k == TokenKind::Format || (k == TokenKind::As && !next_is(TokenKind::Of))) && !f.format) {
      ++pos;
      f.format = CTRY(parse_format_value());
    } else if (k == TokenKind::With && next_is(TokenKind::Vars)) {
      // Tested before the general WITH branch, which would otherwise take this clause. A second
      // non-empty set of variables is not merged but ends the loop; after an empty WITH VARS {}
      // another one is still accepted.
      if (!f.user_vars.empty()) break;
      const Span with = tokens[pos].span;
      pos += 2;
      CTRY(expect_exact(TokenKind::LBrace));
      std::map<std::string, std::string> vars;
      if (!eat_exact(TokenKind::RBrace)) {
        while (true) {
          std::string name = CTRY(parse_string_literal());
          auto bad_name = [&](const char* expected) {
            return std::unexpected(CalError::unexpected_token("variable names must match [a-zA-Z_][a-zA-Z0-9_]*",
                                                              expected, name, with));
          };
          if (name.empty() || !(is_ascii_alpha(name[0]) || name[0] == '_'))
            return bad_name("valid variable name (must start with a letter or underscore)");
          for (char c : name)
            if (!(is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_'))
              return bad_name("valid variable name (alphanumeric and underscores only)");
          CTRY(expect_exact(TokenKind::Colon));
          std::string value = CTRY(parse_string_literal());
          if (value.size() > kMaxUserVarBytes)
            return std::unexpected(CalError::user_variable_too_large(value.size(), kMaxUserVarBytes, name, with));
          // A repeated name overwrites its earlier value and does not count again: ten distinct
          // names pass however often they recur, and the eleventh is refused.
          vars[name] = std::move(value);
          if (vars.size() > kMaxUserVars)
            return std::unexpected(CalError::too_many_user_variables(vars.size(), kMaxUserVars, with));
          // The second test allows a trailing comma before the closing brace.
          if (!eat_exact(TokenKind::Comma) || at(TokenKind::RBrace)) break;
        }
        CTRY(expect_exact(TokenKind::RBrace));
      }
      f.user_vars = std::move(vars);
    } else if (k == TokenKind::With) {
      auto options = CTRY(parse_with_clause());
      // Options of several WITH clauses add up in the order written.
      for (auto& o : options) f.with_options.push_back(std::move(o));
    } else if (k == TokenKind::Where) {
      // A WHERE after the stages becomes a Filter at the end of the pipeline, so it applies to
      // what those stages produce. The stage loop has finished by now, so no stage keyword is
      // accepted after it, though further WHERE clauses are.
      PipelineStage s;
      s.kind = PipelineStage::Kind::Filter;
      s.span = tokens[pos].span;
      ++pos;
      s.condition = CTRY(parse_condition_or());
      f.pipeline.push_back(std::move(s));
    } else {
      break;
    }
  }
  return f;
}

}  // namespace orrindb_cal
