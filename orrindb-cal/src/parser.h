#pragma once
// The CAL parser: one query text in, one CalQuery (with its warnings) or the
// first CalError out. Recursive descent over the lexer's token list, never
// backtracking, looking at most one token past the current one.
//
// Nesting: every bracketed construct (parentheses, braces, arrays, IN lists,
// workflow groups, ASSEMBLE sources) and every EXPLAIN raises one shared depth
// counter, refused past 8 (CAL-E007), so statement recursion is bounded.
// AND/OR chains are read by loops, never by recursion.
//
// Parameters are bound, never spliced into text: after lexing, each $name
// token whose name is in the map is replaced by the literal tokens of its
// value (carrying the $name token's span), so a value can never add syntax.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/token.h"

// CTRY(expr): evaluates a CalResult; returns its error from the enclosing
// function, else yields the value (a GNU statement expression). Use it only
// as a whole initializer or operand, never beside other arguments of one
// call or aggregate: leaving a statement expression skips the destructors of
// what the enclosing expression has already built.
#define CTRY(expr)                                        \
  ({                                                      \
    auto _ctry_r = (expr);                                \
    if (!_ctry_r.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(_ctry_r).error()); \
    std::move(_ctry_r).value();                           \
  })

namespace orrindb_cal {

inline constexpr uint64_t kMaxQueryBytes = 65536;
// What CAL answers when a destructive word stands where a statement, a field
// or a grain type must.
inline constexpr std::string_view kDestructiveWordHint =
    "CAL cannot destroy data in bulk. The only destructive CAL statement is FORGET <hash>; erasure, key rotation, "
    "and schema changes are host-level operations.";
inline constexpr uint64_t kMaxNesting = 8;

using ParamMap = std::map<std::string, Value, std::less<>>;

CalResult<CalQuery> parse_with_params(std::string_view text, const ParamMap& params = {});
// The same, starting at a given nesting depth (saved-query bodies).
CalResult<CalQuery> parse_at_depth(std::string_view text, const ParamMap& params, size_t depth);

// Refuses a saved-query body statement that writes, defines or runs
// (CAL-E058, CAL-E057), looking through set operations, COALESCE, ASSEMBLE
// sources and BATCH entries; every refusal carries `position`.
std::optional<CalError> check_read_only_statement(const CalStatement& s, const Span& position);

// A hint for a grain-type word borrowed from another memory vocabulary.
std::optional<std::string> suggest_grain_type_plural(std::string_view word);

// What parse_statement_full returns: a statement and its trailing parts.
struct FullStatement {
  CalStatement statement;
  std::vector<PipelineStage> pipeline;
  std::vector<WithOption> with_options;
  std::optional<FormatClause> format;
  std::map<std::string, std::string> user_vars;
};

class Parser {
 public:
  Parser(std::vector<SpannedToken> tokens, std::string source);

  std::vector<SpannedToken> tokens;
  std::vector<CalWarning> warnings;
  std::string source;
  size_t pos = 0;
  size_t depth = 0;

  // ---- query frame, dispatch and pipeline ----
  CalResult<CalQuery> parse_query();
  CalResult<FullStatement> parse_statement_full();
  CalResult<CalStatement> parse_statement();
  CalResult<CalStatement> parse_set_op_tail(CalStatement first);
  CalResult<CalStatement> parse_paren_statement();
  CalResult<CalStatement> parse_brace_statement();
  CalResult<BindClause> parse_bind_clause();

  // ---- literals, names and value lists ----
  CalResult<Token> expect_exact(const Token& t);
  CalResult<Token> expect_exact(TokenKind k) { return expect_exact(Token::of(k)); }
  bool eat_exact(TokenKind k);
  bool peek_next_is_vars() const;
  CalResult<std::string> parse_label();
  CalResult<std::string> parse_identifier();
  CalResult<std::string> parse_field_name();
  CalResult<std::string> parse_string_literal();
  CalResult<double> parse_number();
  CalResult<uint64_t> parse_u64();
  CalResult<std::string> parse_hash_literal();
  CalResult<std::string> parse_parameter();
  CalResult<Value> parse_value();
  CalResult<std::vector<Value>> parse_value_list();

  // ---- RECALL, conditions, WITH ----
  CalResult<RecallStmt> parse_recall_stmt();
  CalResult<Condition> parse_condition_or();
  CalResult<Condition> parse_condition_and();
  CalResult<Condition> parse_condition_unary();
  CalResult<Condition> parse_condition_primary();
  CalResult<std::optional<WhereClause>> parse_where_clause();
  CalResult<std::vector<WithOption>> parse_with_clause();
  CalResult<std::optional<ContradictionsClause>> parse_contradictions_clause();
  CalResult<Extractor> parse_extractor();

  // ---- grain-type and category words ----
  CalResult<GrainTypePlural> parse_grain_type_plural();
  CalResult<std::optional<GrainTypePlural>> parse_grain_type_plural_opt();
  CalResult<GrainTypeSingular> parse_grain_type_singular();
  std::optional<std::string> try_parse_relation_category();

  // ---- FORMAT ----
  CalResult<FormatClause> parse_format();
  CalResult<FormatClause> parse_format_value();
  CalResult<FormatSpec> parse_single_format_spec();

  // ---- statements ----
  CalResult<CalStatement> parse_assemble();
  CalResult<CalStatement> parse_stream_assemble();
  CalResult<CalStatement> parse_batch();
  CalResult<CalStatement> parse_coalesce();
  CalResult<CalStatement> parse_add();
  CalResult<CalStatement> parse_supersede();
  CalResult<CalStatement> parse_accumulate();
  CalResult<CalStatement> parse_add_workflow(const Span& start);
  CalResult<CalStatement> parse_supersede_workflow(const Span& start, std::string hash);
  CalResult<std::vector<AddWithOption>> parse_add_with_clause();
  CalResult<std::string> parse_reason_clause();
  CalResult<std::pair<std::vector<std::string>, std::vector<GraphEdge>>> parse_workflow_graph();
  CalResult<std::vector<std::string>> parse_node_or_group();
  CalResult<std::string> parse_node_name();
  CalResult<CalStatement> parse_define_template();
  CalResult<CalStatement> parse_define_query();
  CalResult<std::vector<QueryParam>> parse_query_param_decls();
  CalResult<CalStatement> parse_run_query();
  CalResult<std::string> parse_template_name();
  CalResult<TemplateSectionSources> parse_template_sections();
  CalResult<CalStatement> parse_exists();
  CalResult<CalStatement> parse_history();
  CalResult<CalStatement> parse_explain();
  CalResult<CalStatement> parse_describe();
  CalResult<CalStatement> parse_revert();
  CalResult<CalStatement> parse_forget();
  CalResult<CalStatement> parse_drop();

  // ---- saved-query bodies ----
  std::string reconstruct_body_text(size_t first) const;
  // A body is parsed as a query of its own, one nesting level below the
  // DEFINE QUERY that holds it, so bodies inside bodies stop at the limit.
  static std::optional<CalError> validate_query_body(std::string_view body, const Span& position,
                                                     size_t outer_depth = 0);

  // ---- positions and error helpers ----
  const SpannedToken* current() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
  const SpannedToken* next() const { return pos + 1 < tokens.size() ? &tokens[pos + 1] : nullptr; }
  bool at(TokenKind k) const { return pos < tokens.size() && tokens[pos].token.kind == k; }
  bool next_is(TokenKind k) const { return pos + 1 < tokens.size() && tokens[pos + 1].token.kind == k; }
  bool at_end() const { return pos >= tokens.size(); }
  // The current token's span, or the end position once every token is read.
  Span current_position() const;
  // The current token's span, or no position at all at the end.
  std::optional<Span> current_or_none() const;
  // The current token's description, or "<end of query>".
  std::string found_text() const;
  // From `start` (a statement's keyword) to the end of the last consumed token.
  Span statement_span(const Span& start) const;
  // CAL-E002 at the current token, or without position at the end.
  CalError unexpected(std::string expected, std::optional<std::string> hint = std::nullopt) const;
  // Raises the shared nesting counter; CAL-E007 at the current position past 8.
  CalResult<bool> enter_nesting();
  void leave_nesting() {
    if (depth > 0) --depth;
  }
};

}  // namespace orrindb_cal
