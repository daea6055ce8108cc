/*
 * Takes a query text through parsing, LET evaluation, execution, the pipeline and the output
 * format, and dispatches each statement to the routine that runs it. execute() is the outer path
 * and applies pipeline and format to the finished payload; execute_statement() is the inner one
 * and checks the session's permissions first. Set operations and COALESCE call execute_statement()
 * again for their parts, so a nested statement meets the same checks. Warnings collect in one
 * vector passed down by reference, while an error ends the call at the step that failed.
 */
#include "orrindb-cal/src/executor.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <utility>

#include "orrindb-cal/src/format_clause.h"
#include "orrindb-cal/src/let_scope.h"
#include "orrindb-cal/src/lexer.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/pipeline.h"
#include "orrindb-cal/src/pipeline_fields.h"
#include "orrindb-cal/src/set_ops.h"
#include "orrindb-core/hash.h"

namespace orrindb_cal {

using K = CalStatement::Kind;

// ---- Shared routines

CalError map_store_err(orrindb_core::OrrinDbError error, std::optional<Span> span) {
  using EK = orrindb_core::OrrinDbError::Kind;
  std::string text = error.to_string();
  switch (error.kind()) {
    case EK::Validation:
      return CalError::invalid_query(std::move(text), span);
    case EK::Crypto:
      return CalError::crypto_error(std::move(text), span);
    // Store kinds without a case of their own land here, including any added later. The store's
    // text, not the code, then tells what happened.
    default:
      return CalError::budget_exceeded(std::move(text), span);
  }
}

// Kinds not listed need only "read", so a new statement that changes data must get its own case
// here. A set operation or COALESCE counts as a read itself, but its parts are checked again when
// they are dispatched.
std::string_view required_scope(CalStatement::Kind kind) {
  switch (kind) {
    case K::Add:
    case K::AddWorkflow:
    case K::Supersede:
    case K::SupersedeWorkflow:
    case K::Accumulate:
    case K::Revert:
      return "write";
    case K::Forget:
    case K::Purge:
    case K::DefineTemplate:
    case K::DropTemplate:
    case K::DefineQuery:
    case K::DropQuery:
      return "admin";
    default:
      return "read";
  }
}

// Texts that differ only in outer white space or in composed versus decomposed characters share a
// hash. Letter case and inner spacing still count, so a doubled space between two words gives
// another hash.
std::string query_hash(std::string_view text) {
  // Unicode white space, not only ASCII: a pasted query often ends in a
  // no-break or ideographic space.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's U8 macros work with int32_t offsets, hence the signed length.
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A negative c marks an ill-formed sequence and ends the trimming. `begin` moves only after
    // the test, so the first character kept is not skipped: a two-byte no-break space and a plain
    // space before the query leave begin at 3.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Bounded by `begin`, not 0: for a text of white space alone begin already equals length, the
  // loop does not run, and the empty string is hashed.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  const std::string normalised = nfc_normalize(text.substr(begin, end - begin));
  return orrindb_core::Hash::of({reinterpret_cast<const uint8_t*>(normalised.data()), normalised.size()})
      .to_string();
}

// Types not named below count as 1 through the last branch, so a new payload that holds a list
// needs a branch of its own.
uint64_t result_count(const CalResultPayload& payload) {
  return std::visit(
      [](const auto& p) -> uint64_t {
        using T = std::decay_t<decltype(p)>;
        // The formatted payloads are asked for their stored grain_count, because execute() counts
        // after the format clause has run.
        if constexpr (std::is_same_v<T, payload::Grains> || std::is_same_v<T, payload::Assembled>)
          return p.grains.size();
        else if constexpr (std::is_same_v<T, payload::History>) return p.versions.size();
        else if constexpr (std::is_same_v<T, payload::Batch>) return p.results.size();
        else if constexpr (std::is_same_v<T, payload::Diff>) return p.changes.size();
        else if constexpr (std::is_same_v<T, payload::Formatted> || std::is_same_v<T, payload::MultiFormatted>)
          return p.grain_count;
        else if constexpr (std::is_same_v<T, payload::Purged>) return p.count;
        else if constexpr (std::is_same_v<T, payload::StreamAssemble> || std::is_same_v<T, payload::Unsupported>)
          return 0;
        else return 1;
      },
      payload.node);
}

// Leaves out pipeline, format and LET bindings because execute() handles these once for the whole
// query; a copy here would carry them into each operand. The result owns its copy of the
// statement, so callers can pass sub.statement and sub together.
CalQuery sub_query(const CalStatement& statement, const CalQuery& context) {
  CalQuery q;
  q.statement = statement;
  q.with_options = context.with_options;
  q.version = context.version;
  return q;
}

CalResultPayload unsupported(std::string statement, std::string message) {
  return CalResultPayload{payload::Unsupported{std::move(statement), std::move(message)}};
}

namespace {

// The answer of a statement whose execution is not part of this build yet.
std::string not_available_message(std::string_view name) {
  return fmt::format("'{}' statements are not available in this version of CAL.", name);
}

CalResultPayload not_available(std::string_view name) {
  return unsupported(std::string(name), not_available_message(name));
}

// Recognised by its exact text, since `unsupported` payloads also carry other refusals, such as
// disabled destructive operations. Both sides build the text with not_available_message, so a
// rewording there keeps them in step.
bool is_not_available(const CalResultPayload& p) {
  const auto* u = std::get_if<payload::Unsupported>(&p.node);
  return u && u->message == not_available_message(u->statement);
}

// Meant for the five kinds behind the tier-1 gate only; anything else would come out as
// "ACCUMULATE".
std::string_view tier_one_word(CalStatement::Kind kind) {
  switch (kind) {
    case K::Add: return "ADD";
    case K::AddWorkflow: return "ADD WORKFLOW";
    case K::Supersede: return "SUPERSEDE";
    case K::SupersedeWorkflow: return "SUPERSEDE WORKFLOW";
    default: return "ACCUMULATE";
  }
}

// "admin" covers everything and "write" includes "read": a session granted only "write" may run a
// RECALL but not a FORGET. An empty grant list gives false here, so the caller must handle its
// meaning of "no check" beforehand.
bool scope_allows(std::span<const std::string> granted, std::string_view required) {
  for (const auto& s : granted)
    if (s == "admin" || s == required || (required == "read" && s == "write")) return true;
  return false;
}

}  // namespace

// ---- Entry

CalResult<CalExecResult> CalExecutor::execute(std::string_view text, const CalStoreFacade& facade) const {
  // Started before parsing, so the reported time includes it.
  const auto start = std::chrono::steady_clock::now();
  const CalQuery query = CTRY(parse_with_params(text, {}));
  // Hashed only after the parse succeeded, because query_hash needs well-formed UTF-8.
  std::string hash = query_hash(text);
  Warnings exec_warnings;

  // The statement and pipeline with the LET values put in; without LET this
  // still refuses an IN list naming a parameter no binding gives.
  CalQuery bound = query;
  // Bindings are evaluated through this same executor, so its settings apply to them too, and
  // their warnings join those of the main statement.
  const LetScope scope = CTRY(LetScope::evaluate(query.let_bindings, *this, facade, query, exec_warnings));
  CTRY(scope.bind(bound.statement));
  CTRY(scope.bind(bound.pipeline));
  // The values are already in place, and `bound` goes on as the context, which should not offer
  // the bindings a second time.
  bound.let_bindings.clear();

  // Checked after binding, so the final pipeline is judged, and before the RECALL runs, so a stage
  // that does not suit the grain type costs no recall. Other statement kinds skip this check.
  if (const auto* recall = bound.statement.get<RecallStmt>()) {
    auto checked = validate_pipeline(static_cast<uint8_t>(recall->grain_type), bound.pipeline);
    if (!checked) return std::unexpected(std::move(checked).error());
  }
  CalResultPayload produced = CTRY(execute_statement(bound.statement, facade, bound, exec_warnings));
  auto [payload, group_field] = apply_pipeline(std::move(produced), bound.pipeline, max_limit);
  std::optional<std::string_view> group_view;
  // A view into group_field, which must stay alive until the format clause is done.
  if (group_field) group_view = *group_field;
  CalResultPayload formatted = CTRY(apply_format_clause(std::move(payload), query.format, group_view,
                                                        query.user_vars, facade, std::nullopt, exec_warnings));

  CalExecResult out;
  out.warnings.reserve(query.warnings.size() + exec_warnings.size());
  for (const auto& w : query.warnings) out.warnings.push_back(w.to_string());
  for (auto& w : exec_warnings) out.warnings.push_back(std::move(w));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative count cast to uint64_t would wrap to a huge number, so it becomes 0. Milliseconds
  // are cut, not rounded: 1.9 ms reports 1.
  out.elapsed_ms = elapsed.count() < 0
                       ? 0
                       : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  out.statement_type = std::string(query.statement.kind_name());
  // Must come before `formatted` is moved into the payload below.
  out.result_count = result_count(formatted);
  out.cal_version = query.version;
  out.query = std::string(text);
  out.query_hash = std::move(hash);
  out.payload = std::move(formatted);
  return out;
}

// ---- Dispatch

CalResult<CalResultPayload> CalExecutor::execute_statement(const CalStatement& statement, const CalStoreFacade& facade,
                                                           const CalQuery& context, Warnings& warnings) const {
  const K kind = statement.kind();
  // Scope is tested before the session switches, so a caller lacking it gets insufficient_scope
  // even when the statement kind is also switched off.
  if (!scopes.empty()) {
    const std::string_view needed = required_scope(kind);
    if (!scope_allows(scopes, needed))
      return std::unexpected(
          CalError::insufficient_scope(std::string(needed), std::string(statement.kind_name()), statement.span()));
  }
  switch (kind) {
    case K::Add:
    case K::AddWorkflow:
    case K::Supersede:
    case K::SupersedeWorkflow:
    case K::Accumulate:
      if (!tier1_enabled)
        return std::unexpected(CalError::tier_one_disabled(std::string(tier_one_word(kind)), statement.span()));
      break;
    case K::Forget:
    case K::Purge:
    case K::DropTemplate:
    case K::DropQuery:
      // Unlike the tier-1 refusal above, this is a successful result with an `unsupported`
      // payload, so a caller has to look at the payload to notice it. Defining a template or query
      // is not held back here, only dropping one.
      if (!destructive_ops_enabled)
        return unsupported(std::string(statement.kind_name()),
                           "Destructive operations are disabled for this session (started with "
                           "--no-destructive-ops).");
      break;
    default:
      break;
  }

  // Has no default on purpose of dispatch: compilers that warn about unhandled enumerators can
  // then point out a new kind, and the return after the switch answers for it at run time.
  switch (kind) {
    case K::Recall:
      return execute_recall(*statement.get<RecallStmt>(), facade, context, warnings);
    case K::SetOp:
      return execute_set_op(*statement.get<SetOpStmt>(), facade, context, warnings);
    case K::Coalesce:
      return execute_coalesce(*statement.get<CoalesceStmt>(), facade, context, warnings);
    case K::Add:
      return execute_add(*statement.get<AddStmt>(), facade);
    case K::AddWorkflow:
      return execute_add_workflow(*statement.get<AddWorkflowStmt>(), facade);
    case K::Supersede:
      return execute_supersede(*statement.get<SupersedeStmt>(), facade);
    case K::SupersedeWorkflow:
      return execute_supersede_workflow(*statement.get<SupersedeWorkflowStmt>(), facade);
    case K::Accumulate:
      return execute_accumulate(*statement.get<AccumulateStmt>(), facade);
    case K::Revert:
      return unsupported("revert",
                         "Tier 1 REVERT semantics are not yet defined. Use EXPLAIN to preview without execution.");
    case K::Forget:
      return execute_forget(*statement.get<ForgetStmt>(), facade);
    case K::Purge:
      return execute_purge(*statement.get<PurgeStmt>(), facade);
    case K::Exists:
      return execute_exists(*statement.get<ExistsStmt>(), facade, warnings);
    case K::History:
      return execute_history(*statement.get<HistoryStmt>(), facade, warnings);
    case K::Batch:
      return execute_batch(*statement.get<BatchStmt>(), facade, warnings);
    case K::Explain: {
      const CalStatement* inner = statement.get<ExplainStmt>()->inner.get();
      if (!inner) return not_available(statement.kind_name());  // the parser never leaves one empty
      // The inner statement is planned, not dispatched, so it does not meet the gates itself:
      // EXPLAIN of a PURGE needs only "read".
      return execute_explain(*inner, facade, context.pipeline);
    }
    case K::Describe:
      return execute_describe(*statement.get<DescribeStmt>(), facade);
    case K::DefineTemplate:
      return execute_define_template(*statement.get<DefineTemplateStmt>(), facade);
    case K::DropTemplate:
      return execute_drop_template(*statement.get<DropTemplateStmt>(), facade);
    case K::DefineQuery:
      return execute_define_query(*statement.get<DefineQueryStmt>(), facade);
    case K::DropQuery:
      return execute_drop_query(*statement.get<DropQueryStmt>(), facade);
    case K::RunQuery:
      return execute_run_query(*statement.get<RunQueryStmt>(), facade, context, warnings);
    case K::Assemble:
      return execute_assemble(*statement.get<AssembleStmt>(), facade, context, warnings);
  }
  return not_available(statement.kind_name());
}

// ---- Set operations and COALESCE

CalResult<CalResultPayload> CalExecutor::execute_set_op(const SetOpStmt& statement, const CalStoreFacade& facade,
                                                        const CalQuery& context, Warnings& warnings) const {
  std::vector<std::vector<CalGrainResult>> operands;
  operands.reserve(statement.operands.size());
  // Operands run one after another in written order, and all of them run before anything is
  // combined. The first error ends the whole operation.
  for (const CalStatement& operand : statement.operands) {
    const CalQuery sub = sub_query(operand, context);
    CalResultPayload p = CTRY(execute_statement(sub.statement, facade, sub, warnings));
    // An operand this build cannot run would count as no grains and change
    // the answer; say so instead.
    if (is_not_available(p)) return p;
    // Each operand adds one entry, even an empty one, so positions in `operands` match those in
    // the statement.
    operands.push_back(operand_grains(std::move(p)));
  }
  return grains_payload(combine_set_operands(statement.op, std::move(operands)));
}

CalResult<CalResultPayload> CalExecutor::execute_coalesce(const CoalesceStmt& statement, const CalStoreFacade& facade,
                                                          const CalQuery& context, Warnings& warnings) const {
  if (!statement.branches.empty()) {
    const size_t n = statement.branches.size();
    // Branches are tried in order until one has results; later ones never run. Only a result
    // without hits moves on to the next branch, while an error ends the COALESCE at once.
    for (size_t i = 0; i < n; ++i) {
      const CoalesceBranch& branch = statement.branches[i];
      if (!branch.query) continue;  // the parser never leaves one empty
      const CalQuery sub = sub_query(*branch.query, context);
      CalResultPayload p = CTRY(execute_statement(sub.statement, facade, sub, warnings));
      if (branch_has_results(p)) {
        // Passes the 1-based number of the answering branch and how many were left untried, ELSE
        // included. With three branches and an ELSE, a hit in the second has i = 1 and gives (2, 1
        // + 1), so branch 2 and 2 untried.
        warnings.push_back(coalesce_warning(i + 1, n - 1 - i + (statement.else_branch ? 1 : 0)));
        return p;
      }
    }
    if (statement.else_branch) {
      const CalQuery sub = sub_query(*statement.else_branch, context);
      // The last resort: its answer stands even when empty, and no COALESCE warning is added.
      return execute_statement(sub.statement, facade, sub, warnings);
    }
    return grains_payload({});
  }

  // The form without branches is one RECALL over the statement's own type and WHERE, of which only
  // the first grain is kept. No LIMIT is set on it.
  RecallStmt recall;
  recall.grain_type = statement.grain_type;
  recall.where_clause = statement.where_clause;
  recall.span = statement.span;
  CalResultPayload p = CTRY(execute_recall(recall, facade, context, warnings));
  if (auto* g = std::get_if<payload::Grains>(&p.node)) {
    // The min keeps resize from growing an empty result into one with a made-up grain.
    g->grains.resize(std::min<size_t>(g->grains.size(), 1));
    // Brought in line with the cut: 50 grains found become 1 grain and a total of 1, and none
    // stays 0.
    g->total_available = g->grains.size();
  }
  return p;
}

void CalExecutor::inject_write_namespace(Json& fields, const CalStoreFacade& facade) const {
  // Must come first: a session bound to a namespace overrides even one written in the statement,
  // which the next test would otherwise keep.
  if (namespace_override) {
    fields["namespace"] = *namespace_override;
    return;
  }
  // Looks for the key only, so a namespace given with a null value also counts as given. With no
  // default from the facade either, the field stays absent.
  if (fields.contains("namespace")) return;
  if (auto ns = facade.default_namespace()) fields["namespace"] = std::move(*ns);
}

}  // namespace orrindb_cal
