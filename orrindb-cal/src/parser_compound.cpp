// COALESCE (brace and parenthesised forms) and BATCH.
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

constexpr size_t kMaxCoalesce = 5;
constexpr size_t kMaxBatch = 10;

// BATCH uses this to tell an entry from its label: these words are not skipped, even with a colon
// after them.
bool is_statement_keyword(TokenKind k) {
  switch (k) {
    case TokenKind::Recall: case TokenKind::Assemble: case TokenKind::Explain: case TokenKind::Exists:
    case TokenKind::History: case TokenKind::Describe: case TokenKind::Batch: case TokenKind::Coalesce:
    case TokenKind::Drop: case TokenKind::Run: case TokenKind::Add: case TokenKind::Accumulate:
    case TokenKind::Supersede: case TokenKind::Revert: case TokenKind::Forget: case TokenKind::Purge:
      return true;
    default:
      return false;
  }
}

}  // namespace

CalResult<CalStatement> Parser::parse_coalesce() {
  const Span c = current_position();
  CTRY(expect_exact(TokenKind::Coalesce));
  CoalesceStmt s;
  s.grain_type = GrainTypePlural::All;
  if (at(TokenKind::LBrace)) {
    do {
      CalStatement branch = CTRY(parse_brace_statement());
      // tokens[pos - 1] is the last token that parse_brace_statement consumed, so the span marks
      // the end of the branch, not the whole of it.
      s.branches.push_back(CoalesceBranch{tokens[pos - 1].span, std::move(branch)});
    } while (eat_exact(TokenKind::Or));
    // ELSE arrives as a plain identifier, so its text is compared, in any letter case.
    if (at(TokenKind::Ident) && ascii_iequals(tokens[pos].token.text, "else")) {
      ++pos;
      s.else_branch = CTRY(parse_brace_statement());
    }
  } else {
    CTRY(expect_exact(TokenKind::LParen));
    CTRY(enter_nesting());
    // A trailing comma is accepted, since the loop stops at the closing parenthesis. Empty
    // parentheses get through as well and then fail the count below with 0 branches.
    while (!at_end() && !at(TokenKind::RParen)) {
      CalStatement branch = CTRY(parse_statement());
      s.branches.push_back(CoalesceBranch{std::nullopt, std::move(branch)});
      if (!eat_exact(TokenKind::Comma)) break;
    }
    leave_nesting();
    CTRY(expect_exact(TokenKind::RParen));
    if (s.branches.size() < 2) {
      return std::unexpected(CalError::unexpected_token("COALESCE requires 2-5 RECALL branches (spec \u00a78.13).",
                                                        "at least 2 branches in COALESCE(...)",
                                                        std::to_string(s.branches.size()) + " branches", c));
    }
    // Counted once the list is closed, so seven branches are reported as 7.
    if (s.branches.size() > kMaxCoalesce)
      return std::unexpected(CalError::too_many_coalesce_branches(s.branches.size(), kMaxCoalesce, c));
  }
  s.span = statement_span(c);
  return CalStatement{std::move(s)};
}

CalResult<CalStatement> Parser::parse_batch() {
  const Span b = current_position();
  CTRY(expect_exact(TokenKind::Batch));
  CTRY(expect_exact(TokenKind::LBrace));
  CTRY(enter_nesting());
  BatchStmt s;
  while (!at_end() && !at(TokenKind::RBrace)) {
    // Tested before the next entry is parsed: ten entries and a closing brace pass, while an
    // eleventh is refused at its first token, and the error says 11 however many follow.
    if (s.statements.size() == kMaxBatch)
      return std::unexpected(CalError::too_many_pipeline_stages(kMaxBatch + 1, kMaxBatch, tokens[pos].span));
    // A label before an entry is skipped and kept nowhere.
    if (!is_statement_keyword(tokens[pos].token.kind) && next_is(TokenKind::Colon)) pos += 2;
    // Each entry is a full statement with its own pipeline, options, format and variables, but the
    // nesting counter is shared with whatever encloses the BATCH.
    FullStatement f = CTRY(parse_statement_full());
    s.statements.push_back(BatchEntry{std::move(f.statement), std::move(f.pipeline), std::move(f.with_options),
                                      std::move(f.format), std::move(f.user_vars)});
    // Separators are optional: entries may be parted by a comma, a semicolon, a comma and then a
    // semicolon, or nothing.
    eat_exact(TokenKind::Comma);
    eat_exact(TokenKind::Semicolon);
  }
  leave_nesting();
  CTRY(expect_exact(TokenKind::RBrace));
  if (s.statements.empty()) {
    return std::unexpected(CalError::unexpected_token("BATCH requires one or more statements (spec \u00a78.7).",
                                                      "at least one statement inside BATCH { ... }", "empty batch", b));
  }
  s.span = statement_span(b);
  return CalStatement{std::move(s)};
}

}  // namespace orrindb_cal
