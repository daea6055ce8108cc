#pragma once
// Sequences rebuilt from their backing tables ("__quarn_internal_seq_" +
// name: value, is_called, start, inc, min, max, cycle), and AUTOINCREMENT
// backing tables moved up to their sqlite_sequence values. Both are
// resumable: a call returns done, I/O pending or an error, and after I/O the
// caller calls again with the same state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/internal_statement.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/sequence.h"

namespace quarn_core::schema {

class Schema;

struct SequenceDescriptorRow {
  int64_t start = 0, inc = 0, min = 0, max = 0;
  std::optional<bool> cycle;  // absent until a row was read
};

struct SequenceWatermarkRow {
  int64_t value = 0;
  std::optional<bool> is_called;  // absent until a row was read
};

// The catalog a loader works on and the hooks it reports to.
struct CatalogContext {
  InternalStatementSource& statements;
  std::shared_ptr<Schema>& catalog;
  std::shared_mutex& catalog_lock;
  // The multi-version store's watermark of a sequence; empty without that
  // store.
  std::function<void(std::string_view, int64_t)> set_sequence_watermark;
};

io::IOStep<io::Unit> read_seq_descriptor_row_nonblock(InternalStatementSource& src, std::string_view table,
                                                      std::string_view sequence,
                                                      std::unique_ptr<InternalStatement>& stmt,
                                                      SequenceDescriptorRow& row);
io::IOStep<io::Unit> read_sequence_watermark_row_nonblock(InternalStatementSource& src, std::string_view table,
                                                          const Sequence& sequence,
                                                          std::unique_ptr<InternalStatement>& stmt,
                                                          SequenceWatermarkRow& row);
Result<Sequence> sequence_from_descriptor_meta(std::string_view sequence, std::string_view table,
                                               const SequenceDescriptorRow& row);
// value + increment for a called, ascending, non-cycling sequence unless
// that overflows; else value.
Result<int64_t> sequence_watermark(const Sequence& s, std::string_view table, const SequenceWatermarkRow& row);

struct LoadSequenceDescriptorsState {
  std::optional<std::vector<std::pair<std::string, std::string>>> tables;
  size_t index = 0;
  std::optional<Sequence> descriptor;
  SequenceDescriptorRow descriptor_row;
  std::unique_ptr<InternalStatement> descriptor_stmt;
  SequenceWatermarkRow watermark_row;
  std::unique_ptr<InternalStatement> watermark_stmt;
};

// Registers every sequence whose backing table the catalog has and whose
// descriptor it lacks.
io::IOStep<io::Unit> load_sequence_descriptors_via_sql_nonblock(CatalogContext& ctx,
                                                               LoadSequenceDescriptorsState& state);

struct SyncAutoincrementState {
  enum class Phase : uint8_t { Start, ReadSequenceRows, NextRow, ReadMax, ReadCalled, WriteRow };
  Phase phase = Phase::Start;
  std::vector<std::pair<std::string, int64_t>> rows;  // sqlite_sequence (name, seq)
  size_t position = 0;
  std::string table;  // the current backing table
  std::optional<int64_t> max;
  bool called = false;  // the backing table's row at seq was handed out
  std::unique_ptr<InternalStatement> stmt;
};

io::IOStep<io::Unit> sync_autoincrement_backing_tables_from_sqlite_sequence_nonblock(CatalogContext& ctx,
                                                                                     SyncAutoincrementState& state);

}  // namespace quarn_core::schema
