#pragma once
// CalExecutor: runs one CAL query text against the store facade and packs
// the outcome (payload, query hash, warnings, statement type, timing, result
// count). It is the single entry of CAL execution: the Python `cal` method
// and the analysis engine's proposal road both build one and call `execute`.
//
// An executor is a bag of session settings, filled field by field by its
// owner; it keeps no state between calls and is not changed by a call, so
// one value may serve several calls (and threads) at once. Every store access
// is one facade operation; the facade does its own locking.
//
// `execute_statement` is the one dispatcher: it applies the session gates
// (scope, tier 1, destructive), runs set operations and COALESCE itself and
// is re-entered for their operands and branches. A statement it cannot run
// (REVERT, whose meaning is not settled) answers with an `unsupported`
// payload naming the statement, so that callers get a clear refusal rather
// than a wrong answer.
//
// Store failures of write statements are successful `unsupported` payloads;
// scope and tier-1 refusals, parse errors, invalid FORGET hashes and the
// three classified ACCUMULATE failures are errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/facade.h"
#include "orrindb-cal/src/result_payload.h"
#include "orrindb-core/orrindb_error.h"

namespace orrindb_cal {

using Warnings = std::vector<std::string>;

struct CalExecResult {
  std::string query;       // the text as passed in, untrimmed
  std::string query_hash;  // SHA-256 of the trimmed NFC text, 64 lower-case hex digits
  Warnings warnings;       // the parser's display texts first, then execution's
  std::string statement_type;
  uint64_t elapsed_ms = 0;
  uint64_t result_count = 0;
  uint32_t cal_version = 1;
  CalResultPayload payload;
};

// A default executor is the one a host hands single queries to (the Python
// `cal` method, the analysis engine's proposals): no scopes, no namespace or
// user of its own (writes take the facade's default namespace), no quotas,
// limits 1000 and 50, writes and destructive statements allowed.
class CalExecutor {
 public:
  // Granted scopes; empty means no scope check.
  std::vector<std::string> scopes;
  // Every write gets this namespace; reads are confined to it.
  std::optional<std::string> namespace_override;
  // Reads are confined to this acting user.
  std::optional<std::string> user_override;
  std::optional<int32_t> max_saved_queries;
  std::optional<int32_t> max_templates;
  uint64_t max_limit = 1000;    // ceiling on result sizes
  uint64_t default_limit = 50;  // RECALL without LIMIT
  bool tier1_enabled = true;
  bool destructive_ops_enabled = true;

  CalResult<CalExecResult> execute(std::string_view text, const CalStoreFacade& facade) const;

  // One statement under the session gates; `context` is the query the
  // statement runs in (its WITH options, FORMAT and pipeline).
  CalResult<CalResultPayload> execute_statement(const CalStatement& statement, const CalStoreFacade& facade,
                                                const CalQuery& context, Warnings& warnings) const;
  CalResult<CalResultPayload> execute_coalesce(const CoalesceStmt& statement, const CalStoreFacade& facade,
                                               const CalQuery& context, Warnings& warnings) const;
  // Sets "namespace" of a new grain's fields: the session's namespace
  // replaces any, a given one stays, else the facade's default (if any).
  void inject_write_namespace(Json& fields, const CalStoreFacade& facade) const;

 private:
  CalResult<CalResultPayload> execute_set_op(const SetOpStmt& statement, const CalStoreFacade& facade,
                                             const CalQuery& context, Warnings& warnings) const;
  // RECALL (executor_recall.cpp); COALESCE without branches runs one too.
  CalResult<CalResultPayload> execute_recall(const RecallStmt& statement, const CalStoreFacade& facade,
                                             const CalQuery& context, Warnings& warnings) const;

  // EXISTS (executor_exists.cpp).
  CalResult<CalResultPayload> execute_exists(const ExistsStmt& statement, const CalStoreFacade& facade,
                                             Warnings& warnings) const;
  // HISTORY and DIFF (executor_history.cpp).
  CalResult<CalResultPayload> execute_history(const HistoryStmt& statement, const CalStoreFacade& facade,
                                              Warnings& warnings) const;
  // Whether a grain read by hash lies inside the session's confinement
  // (namespace_override, user_override); one outside it counts as absent.
  bool visible_to_session(const orrindb_core::DeserializedGrain& grain) const;
  // ASSEMBLE (executor_assemble.cpp): streamed, multi-source or single-source.
  CalResult<CalResultPayload> execute_assemble(const AssembleStmt& statement, const CalStoreFacade& facade,
                                               const CalQuery& context, Warnings& warnings) const;
  // BATCH (executor_batch.cpp): every entry as a query of its own.
  CalResult<CalResultPayload> execute_batch(const BatchStmt& statement, const CalStoreFacade& facade,
                                            Warnings& warnings) const;
  CalResult<CalResultPayload> execute_batch_entry(const BatchEntry& entry, const CalStoreFacade& facade,
                                                  Warnings& warnings) const;

  // The write statements (executor_write.cpp), each after its gate.
  CalResult<CalResultPayload> execute_add(const AddStmt& s, const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_add_workflow(const AddWorkflowStmt& s, const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_supersede(const SupersedeStmt& s, const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_supersede_workflow(const SupersedeWorkflowStmt& s,
                                                         const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_accumulate(const AccumulateStmt& s, const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_forget(const ForgetStmt& s, const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_purge(const PurgeStmt& s, const CalStoreFacade& facade) const;

  // Saved queries and templates (executor_saved.cpp), under the quotas.
  CalResult<CalResultPayload> execute_define_template(const DefineTemplateStmt& s,
                                                      const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_drop_template(const DropTemplateStmt& s, const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_define_query(const DefineQueryStmt& s, const CalStoreFacade& facade) const;
  CalResult<CalResultPayload> execute_drop_query(const DropQueryStmt& s, const CalStoreFacade& facade) const;
  // The stored body with the bindings, in `context` merged over its own
  // options; the last-run time is noted only after a successful run.
  CalResult<CalResultPayload> execute_run_query(const RunQueryStmt& s, const CalStoreFacade& facade,
                                                const CalQuery& context, Warnings& warnings) const;
  // EXPLAIN (executor_explain.cpp): the plan of `inner` under the query's
  // pipeline; asks the store only for its default namespace and user.
  CalResultPayload execute_explain(const CalStatement& inner, const CalStoreFacade& facade,
                                   std::span<const PipelineStage> pipeline) const;
  // DESCRIBE (executor_describe.cpp).
  CalResult<CalResultPayload> execute_describe(const DescribeStmt& s, const CalStoreFacade& facade) const;
};

// ---- Routines the statement executors share

// A store failure met by a read as a CAL error: validation CAL-E092, crypto
// CAL-E090, every other kind CAL-E030, each with the store's display text.
CalError map_store_err(orrindb_core::OrrinDbError error, std::optional<Span> span);

// The statement kind's required scope: "read", "write" or "admin".
std::string_view required_scope(CalStatement::Kind kind);

// SHA-256 of the text with Unicode white space trimmed from both ends and
// the rest in NFC, as 64 lower-case hex digits. The text must be well-formed
// UTF-8 (every parsed query is).
std::string query_hash(std::string_view text);

// The result size a payload reports.
uint64_t result_count(const CalResultPayload& payload);

// The query a set-operation operand or COALESCE branch runs in: the
// statement and the context's WITH options and version, nothing else.
CalQuery sub_query(const CalStatement& statement, const CalQuery& context);

// An `unsupported` payload.
CalResultPayload unsupported(std::string statement, std::string message);

// Appends every field a condition names, once each, in the order written.
void collect_filter_names(const Condition& condition, std::vector<std::string>& names);

// A literal as the JSON value sent to the store: non-finite numbers become
// null, hashes their text, parameters "$name".
Json cal_value_to_json(const Value& value);

}  // namespace orrindb_cal
