#pragma once
// Re-reading a connection's catalog from the database: every schema row,
// then the sequences from their backing tables, then the custom types, then
// the planner statistics, and finally installing the result. A resumable
// state machine over internal statements: each call returns done, I/O
// pending (the same state continues after the wait) or an error.
//
//   Building -> LoadingSequences -> [LoadingTypes] -> LoadingStats -> done
//
// While it runs the connection's reparse flag is set; a second re-read on
// the same connection is refused. No catalog lock is held while a statement
// runs: the lock is taken shared to collect the carried virtual tables and
// exclusively for each installation.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn_core/internal_statement.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence_load.h"

namespace quarn_core::schema {

struct ReparseContext {
  InternalStatementSource& statements;
  // Shared: the connection may change its own table while the re-read runs.
  std::shared_ptr<const ext::SymbolTable> syms;
  std::shared_ptr<Schema>& catalog;  // the connection's own catalog
  std::shared_mutex& catalog_lock;
  std::atomic<bool>& reparse_in_progress;
  // Moved by every installation into the connection (the connection's
  // catalog generation); none in tests of the re-read alone.
  std::atomic<uint64_t>* generation = nullptr;
  bool custom_types_enabled = false;
  bool generated_columns_enabled = false;
  bool mvcc = false;  // a multi-version store is in use
  // The statistics are not read: page 1 not written yet, nested statements,
  // or a write transaction.
  bool skip_stats = false;
  std::function<void(std::string_view, int64_t)> set_sequence_watermark{};
  DatabaseIdLookup database_id_lookup{};
};

struct ReparseSchemaState {
  enum class Phase : uint8_t { Building, LoadingSequences, LoadingTypes, LoadingStats, Finished };
  Phase phase = Phase::Building;
  std::vector<std::shared_ptr<VirtualTable>> carried_vtabs;
  Schema catalog;
  std::optional<std::unordered_map<std::string, std::shared_ptr<const Sequence>>> preserved_sequences;
  std::unique_ptr<InternalStatement> stmt;
  SchemaLoadState rows;
  LoadSequenceDescriptorsState sequences;
  std::vector<std::pair<std::string, std::string>> type_rows;  // (name, sql)
  stats::AnalyzeStats stats;
  bool stats_started = false;

  explicit ReparseSchemaState(std::atomic<bool>& flag) : flag_(&flag) {}
  ReparseSchemaState(const ReparseSchemaState&) = delete;
  ~ReparseSchemaState();  // clears the reparse flag

 private:
  std::atomic<bool>* flag_;
};

// Starts a re-read for the schema cookie `cookie`; with `preserved` the
// sequences are taken from it instead of the backing tables (VACUUM).
Result<std::unique_ptr<ReparseSchemaState>> init_reparse_building(
    ReparseContext& ctx, uint32_t cookie,
    std::optional<std::unordered_map<std::string, std::shared_ptr<const Sequence>>> preserved);
io::IOStep<io::Unit> drive_reparse_building(ReparseContext& ctx, ReparseSchemaState& state);

}  // namespace quarn_core::schema
