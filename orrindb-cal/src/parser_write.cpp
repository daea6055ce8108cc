// ADD, SUPERSEDE and ACCUMULATE of grains; the workflow forms branch off to
// parser_workflow.cpp.
#include <unordered_set>

#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

std::optional<AddWithOption> add_option(TokenKind k) {
  switch (k) {
    case TokenKind::ExtractEventDate: return AddWithOption::ExtractEventDate;
    case TokenKind::AutoRelate: return AddWithOption::AutoRelate;
    case TokenKind::ExtractMemories: return AddWithOption::ExtractMemories;
    case TokenKind::SyncOption: return AddWithOption::Sync;
    default: return std::nullopt;
  }
}

// Lets parse_supersede recognise a graph from one token. It lists the same kinds as is_node_start
// in the workflow parser, and a new kind of node start has to be added to both.
bool starts_workflow_graph(TokenKind k) {
  return k == TokenKind::LParen || k == TokenKind::StringLiteral || k == TokenKind::Ident ||
         k == TokenKind::Query || k == TokenKind::Run;
}

}  // namespace

// SET field = value, the SET at pos.
static CalResult<FieldAssignment> read_assignment(Parser& p) {
  // Skips the current token without checking it, so callers must have tested for SET first. The
  // span is taken after this step and therefore starts at the field name.
  ++p.pos;
  FieldAssignment a;
  a.span = p.current_position();
  a.field = CTRY(p.parse_identifier());
  CTRY(p.expect_exact(TokenKind::Eq));
  a.value = CTRY(p.parse_value());
  return a;
}

// Reads ADD, a singular grain type, one or more SET clauses, then optional WITH options and the
// reason.
CalResult<CalStatement> Parser::parse_add() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Add));
  // Tested before the grain type because workflow graphs have a grammar of their own. The word is
  // an ordinary identifier, hence the comparison by text, ignoring case.
  if (at(TokenKind::Ident) && ascii_iequals(tokens[pos].token.text, "workflow")) return parse_add_workflow(start);
  AddStmt a;
  a.grain_type = CTRY(parse_grain_type_singular());
  std::unordered_set<std::string> seen;
  while (!at_end()) {
    if (at(TokenKind::Set)) {
      FieldAssignment f = CTRY(read_assignment(*this));
      // A repeated field only draws a warning; both assignments stay in the list in written order.
      // The name is used here before f is moved from.
      if (!seen.insert(f.field).second) warnings.push_back(CalWarning::duplicate_set_field(f.field, f.span));
      a.fields.push_back(std::move(f));
      continue;
    }
    if (a.fields.empty()) return std::unexpected(CalError::missing_set(tokens[pos].span));
    if (at(TokenKind::With)) a.with_options = CTRY(parse_add_with_clause());
    break;
  }
  // Covers input that ends right after the grain type, where the loop body never runs and there is
  // no token to point at.
  if (a.fields.empty()) return std::unexpected(CalError::missing_set(Span::end_of_input()));
  a.reason = CTRY(parse_reason_clause());
  a.span = statement_span(start);
  return CalStatement{std::move(a)};
}

// Reads a comma-separated list after WITH. A token that is not a known option is skipped with a
// warning rather than refused, so the result can be shorter than the written list, or empty.
CalResult<std::vector<AddWithOption>> Parser::parse_add_with_clause() {
  CTRY(expect_exact(TokenKind::With));
  auto none_left = [] {
    return std::unexpected(CalError::unexpected_token(
        std::nullopt, "ADD WITH option (extract_event_date, auto_relate, extract_memories, sync)", "<end of query>",
        std::nullopt));
  };
  if (at_end()) return none_left();
  std::vector<AddWithOption> out;
  while (true) {
    const SpannedToken& t = tokens[pos];
    if (auto o = add_option(t.token.kind)) {
      out.push_back(*o);
    } else {
      warnings.push_back(CalWarning::unknown_extension_option(t.token.description(), t.span));
    }
    ++pos;
    if (at_end() || !at(TokenKind::Comma)) break;
    ++pos;
    // A comma promises another option, so input ending in "sync," is an error, while "sync" alone
    // is complete.
    if (at_end()) return none_left();
  }
  return out;
}

// The token after the hash selects the form: ON or a node start means a workflow, and everything
// else goes to the SET loop. A reason is mandatory here, so success is returned only from the
// branch that reads it.
CalResult<CalStatement> Parser::parse_supersede() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Supersede));
  SupersedeStmt s;
  s.hash = CTRY(parse_hash_literal());
  if (at_end()) return std::unexpected(CalError::missing_set(Span::end_of_input()));
  if (at(TokenKind::On) || starts_workflow_graph(tokens[pos].token.kind))
    return parse_supersede_workflow(start, std::move(s.hash));
  while (!at_end()) {
    if (at(TokenKind::Set)) {
      s.set_clauses.push_back(CTRY(read_assignment(*this)));
      continue;
    }
    // Checked before the reason, so a statement lacking both reports the missing SET first.
    if (s.set_clauses.empty()) return std::unexpected(CalError::missing_set(tokens[pos].span));
    if (at(TokenKind::Reason) || at(TokenKind::Because)) {
      s.reason = CTRY(parse_reason_clause());
      s.span = statement_span(start);
      return CalStatement{std::move(s)};
    }
    return std::unexpected(CalError::missing_reason(tokens[pos].span));
  }
  if (s.set_clauses.empty()) return std::unexpected(CalError::missing_set(Span::end_of_input()));
  return std::unexpected(CalError::missing_reason(Span::end_of_input()));
}

// Reads a grain type, a target, a mix of ADD and SET operations, and a mandatory reason. The
// target is either an explicit hash or a WHERE clause naming subject and relation, with an
// optional namespace.
CalResult<CalStatement> Parser::parse_accumulate() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Accumulate));
  AccumulateStmt a;
  a.grain_type = CTRY(parse_grain_type_singular());
  auto refuse = [this](const char* hint, const char* expected) {
    return std::unexpected(CalError::unexpected_token(
        hint, expected, at_end() ? std::string("<end of query>") : tokens[pos].token.debug(), current_position()));
  };
  if (at(TokenKind::HashLiteral)) {
    a.target.kind = AccumulateTarget::Kind::Hash;
    a.target.hash = CTRY(parse_hash_literal());
  } else if (eat_exact(TokenKind::Where)) {
    std::optional<std::string> subject, relation, ns;
    // Keys may come in any order. Each one selects the variable to fill, so a repeated key
    // overwrites the earlier value, and an unlisted word ends the loop without being consumed.
    while (true) {
      eat_exact(TokenKind::And);
      if (!at(TokenKind::Ident)) break;
      const std::string key = ascii_lower(tokens[pos].token.text);
      std::optional<std::string>* slot = key == "subject"    ? &subject
                                         : key == "relation" ? &relation
                                         : key == "namespace" ? &ns
                                                              : nullptr;
      if (!slot) break;
      ++pos;
      CTRY(expect_exact(TokenKind::Eq));
      *slot = CTRY(parse_string_literal());
    }
    // Checked only after the loop, since order is free; with both keys absent, subject is the one
    // reported. A missing namespace is no error and stays empty in the target.
    if (!subject)
      return refuse("ACCUMULATE WHERE requires subject = \"...\"", "subject = \"...\" in WHERE clause");
    if (!relation)
      return refuse("ACCUMULATE WHERE requires relation = \"...\"", "relation = \"...\" in WHERE clause");
    a.target.kind = AccumulateTarget::Kind::TipResolved;
    a.target.subject = std::move(*subject);
    a.target.relation = std::move(*relation);
    a.target.namespace_ = std::move(ns);
  } else {
    return refuse("ACCUMULATE requires either a hash or WHERE subject = ... relation = ...",
                  "hash literal or WHERE clause");
  }
  // ADD and SET may alternate freely but are stored in separate lists, so their order relative to
  // each other is not kept.
  while (!at_end()) {
    if (at(TokenKind::Add)) {
      ++pos;
      DeltaOp d;
      d.span = current_position();
      d.field = CTRY(parse_identifier());
      CTRY(expect_exact(TokenKind::Eq));
      d.delta = CTRY(parse_number());
      a.add_ops.push_back(std::move(d));
      continue;
    }
    if (at(TokenKind::Set)) {
      a.set_ops.push_back(CTRY(read_assignment(*this)));
      continue;
    }
    // At least one ADD is required, and SET does not count towards it: a statement with only SET
    // clauses fails here even when its reason is present.
    if (a.add_ops.empty()) return std::unexpected(CalError::accumulate_without_add(tokens[pos].span));
    if (at(TokenKind::Reason) || at(TokenKind::Because)) {
      a.reason = CTRY(parse_reason_clause());
      a.span = statement_span(start);
      return CalStatement{std::move(a)};
    }
    return std::unexpected(CalError::missing_reason(tokens[pos].span));
  }
  // Input that ends without a reason lands here, with the same precedence as in the loop: first
  // the missing ADD, then the missing reason.
  if (a.add_ops.empty()) return std::unexpected(CalError::accumulate_without_add(Span::end_of_input()));
  return std::unexpected(CalError::missing_reason(Span::end_of_input()));
}

}  // namespace orrindb_cal
