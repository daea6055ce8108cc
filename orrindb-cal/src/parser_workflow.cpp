// Workflow graphs: ADD workflow, the workflow form of SUPERSEDE, the graph of
// chains and parallel groups, node names and BIND clauses.
#include <cmath>

#include "orrindb-cal/src/parser.h"

namespace orrindb_cal {
namespace {

// Tells whether a token can open a chain. The list has to match what parse_node_or_group and
// parse_node_name accept: an opening parenthesis for a group, a quoted or plain name, and the two
// keywords that double as names.
bool is_node_start(TokenKind k) {
  return k == TokenKind::LParen || k == TokenKind::StringLiteral || k == TokenKind::Ident ||
         k == TokenKind::Query || k == TokenKind::Run;
}

// Appends the names not yet listed and keeps first-seen order. For a -> b followed by b -> c the
// list ends as a, b, c, although b is read twice.
void add_nodes(std::vector<std::string>& nodes, const std::vector<std::string>& group) {
  for (const auto& n : group) {
    bool known = false;
    for (const auto& m : nodes) known = known || m == n;
    if (!known) nodes.push_back(n);
  }
}

// Converts a parsed number to a count, dropping the fraction: 2.9 gives 2 and 0.5 gives 0, which
// the caller refuses. The bounds come before the cast because converting a NaN or out-of-range
// double to an integer is undefined, and NaN needs its own test since it fails both comparisons.
uint32_t repeat_count(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

}  // namespace

// Entered from parse_add once the word workflow has been matched, so it is skipped unchecked. The
// parts have a fixed order: name, optional ON trigger, graph, BIND clauses, WITH options, reason.
CalResult<CalStatement> Parser::parse_add_workflow(const Span& start) {
  ++pos;  // the word workflow
  AddWorkflowStmt w;
  w.name = CTRY(parse_string_literal());
  if (eat_exact(TokenKind::On)) w.trigger = CTRY(parse_string_literal());
  auto [nodes, edges] = CTRY(parse_workflow_graph());
  w.nodes = std::move(nodes);
  w.edges = std::move(edges);
  // BIND may repeat, and any other token ends the loop. WITH is read at most once and also ends
  // it, so a BIND written after WITH is not collected here.
  while (!at_end()) {
    if (at(TokenKind::Bind)) {
      w.bindings.push_back(CTRY(parse_bind_clause()));
      continue;
    }
    if (at(TokenKind::With)) w.with_options = CTRY(parse_add_with_clause());
    break;
  }
  w.reason = CTRY(parse_reason_clause());
  w.span = statement_span(start);
  return CalStatement{std::move(w)};
}

// The caller has already consumed SUPERSEDE and the hash, so parsing resumes at the trigger or the
// graph. Unlike the ADD form, it reads no name and no WITH options.
CalResult<CalStatement> Parser::parse_supersede_workflow(const Span& start, std::string hash) {
  SupersedeWorkflowStmt w;
  w.hash = std::move(hash);
  if (eat_exact(TokenKind::On)) w.trigger = CTRY(parse_string_literal());
  auto [nodes, edges] = CTRY(parse_workflow_graph());
  w.nodes = std::move(nodes);
  w.edges = std::move(edges);
  while (at(TokenKind::Bind)) w.bindings.push_back(CTRY(parse_bind_clause()));
  w.reason = CTRY(parse_reason_clause());
  w.span = statement_span(start);
  return CalStatement{std::move(w)};
}

CalResult<BindClause> Parser::parse_bind_clause() {
  CTRY(expect_exact(TokenKind::Bind));
  BindClause b;
  // Names follow the same rules as in the graph, so a node that had to be quoted there is quoted
  // here too.
  b.node = CTRY(parse_node_name());
  CTRY(expect_exact(TokenKind::Eq));
  b.hash = CTRY(parse_hash_literal());
  return b;
}

// Reads one or more chains, written one after another without a separator, into one node list and
// one edge list. For "a -> b c -> d" the outer loop runs twice and yields nodes a, b, c, d with
// edges a->b and c->d. A lone node is accepted and gives no edges.
CalResult<std::pair<std::vector<std::string>, std::vector<GraphEdge>>> Parser::parse_workflow_graph() {
  auto empty_graph = [this] {
    return std::unexpected(CalError::unexpected_token(
        "workflow body must contain node names and arrows, e.g.: build -> test -> deploy",
        "at least one node in workflow graph", found_text(), current_position()));
  };
  if (at_end()) return empty_graph();
  std::vector<std::string> nodes;
  std::vector<GraphEdge> edges;
  bool any_chain = false;
  while (!at_end()) {
    const TokenKind k = tokens[pos].token.kind;
    if (is_node_start(k)) {
      std::vector<std::string> previous = CTRY(parse_node_or_group());
      add_nodes(nodes, previous);
      while (eat_exact(TokenKind::Arrow)) {
        // Caught before parse_node_or_group so that a doubled arrow gets its own message instead
        // of the general one about reserved words.
        if (at(TokenKind::Arrow)) {
          return std::unexpected(CalError::unexpected_token(
              "remove the extra '->' \u2014 chain nodes with single arrows: a -> b -> c", "node name after '->'",
              "another '->'", tokens[pos].span));
        }
        std::vector<std::string> next_group = CTRY(parse_node_or_group());
        add_nodes(nodes, next_group);
        // Both are declared inside the loop, so a condition or repeat count applies to one arrow
        // and does not carry over to the next in the chain.
        std::optional<std::string> cond;
        std::optional<uint32_t> repeat;
        if (eat_exact(TokenKind::When)) cond = CTRY(parse_string_literal());
        if (eat_exact(TokenKind::Asterisk)) {
          if (!at(TokenKind::NumberLiteral)) {
            return std::unexpected(CalError::unexpected_token("* N sets the retry count \u2014 e.g.: a -> b * 3",
                                                              "number after '*' for retry count", found_text(),
                                                              current_position()));
          }
          // Saved before parse_number moves on, so that the error below can point at the number.
          const Span at_number = tokens[pos].span;
          repeat = repeat_count(CTRY(parse_number()));
          if (*repeat == 0) {
            return std::unexpected(CalError::unexpected_token(
                "repeat count must be at least 1 \u2014 e.g.: a -> b * 1", "repeat count >= 1", "0", at_number));
          }
        }
        // Joins every source to every target: (a, b) -> (c, d) * 3 produces a->c, a->d, b->c and
        // b->d, each with its own copy of the condition and a repeat of 3.
        for (const auto& src : previous)
          for (const auto& dst : next_group) edges.push_back(GraphEdge{src, dst, cond, repeat});
        // The targets become the sources of the next arrow. This must follow the edge loop, which
        // still reads next_group.
        previous = std::move(next_group);
      }
      any_chain = true;
    } else if (k == TokenKind::When) {
      // A WHEN directly after an arrow's target was consumed above, so one seen here follows a
      // bare node or a repeat count. In a -> b * 3 WHEN "x" the condition comes too late, as it
      // must precede the count.
      return std::unexpected(CalError::unexpected_token(
          "WHEN must follow a -> edge, not a node \u2014 e.g.: a -> b WHEN \"condition\"",
          "'->' edge before WHEN condition", "WHEN", tokens[pos].span));
    } else {
      // Once a chain has been read, a foreign token such as BIND or REASON ends the graph and
      // stays unconsumed for the caller.
      if (!any_chain) return empty_graph();
      break;
    }
  }
  return std::make_pair(std::move(nodes), std::move(edges));
}

// Returns at least one name on success. A single node is treated as a group of one, which lets the
// edge loop handle both forms alike. Members are read with parse_node_name, so a group cannot
// contain another group.
CalResult<std::vector<std::string>> Parser::parse_node_or_group() {
  if (!at(TokenKind::LParen)) return std::vector<std::string>{CTRY(parse_node_name())};
  ++pos;
  CTRY(enter_nesting());
  std::vector<std::string> names{CTRY(parse_node_name())};
  while (eat_exact(TokenKind::Comma)) names.push_back(CTRY(parse_node_name()));
  // Done before the closing parenthesis is checked, so the nesting count is restored on both exits
  // below.
  leave_nesting();
  if (eat_exact(TokenKind::RParen)) return names;
  return std::unexpected(CalError::unexpected_token(
      "close the parallel group with ')' \u2014 e.g.: (build, test) -> deploy", "')' to close parallel group",
      found_text(), current_position()));
}

// Identifiers keep their spelling, while the keywords QUERY and RUN become fixed lower-case names.
CalResult<std::string> Parser::parse_node_name() {
  if (at_end()) {
    return std::unexpected(CalError::unexpected_token("the arrow is dangling \u2014 add a target node: a -> b",
                                                      "node name after '->'", "<end of query>", std::nullopt));
  }
  const SpannedToken& t = tokens[pos];
  switch (t.token.kind) {
    case TokenKind::Ident: ++pos; return t.token.text;
    case TokenKind::StringLiteral: return parse_string_literal();
    case TokenKind::Query: ++pos; return std::string("query");
    case TokenKind::Run: ++pos; return std::string("run");
    default: break;
  }
  std::string hint;
  // The hint depends on the token found: a reason clause means the arrow has no target, a closing
  // parenthesis means a missing group member, and anything else is reported as a reserved word to
  // quote.
  if (t.token.kind == TokenKind::Reason || t.token.kind == TokenKind::Because) {
    hint = "expected node name after '->' \u2014 the arrow is dangling. Add a target node: a -> b REASON \"...\"";
  } else if (t.token.kind == TokenKind::RParen) {
    hint = "parallel group must contain at least one node \u2014 e.g.: (build, test)";
  } else {
    hint = "reserved words (ON, WHEN, BIND, REASON) must be quoted to use as node names";
  }
  return std::unexpected(CalError::unexpected_token(std::move(hint), "node name (identifier or quoted string)",
                                                    t.token.description(), t.span));
}

}  // namespace orrindb_cal
