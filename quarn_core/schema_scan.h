#pragma once
// Reading the schema table at open straight from its B-tree (no SQL), then
// the descriptor row of every sequence's backing table. Resumable: every
// cursor step that waits for I/O returns pending and the next call resumes
// at the same row.
//
// Phases: Init -> Rewinding -> FetchingRecord <-> Advancing -> (end of the
// schema table) PopulatingSequencesRewind <-> PopulatingSequencesFetch ->
// (custom types on) LoadingTypesRewind -> LoadingTypesFetch <->
// LoadingTypesAdvance -> Done. A pager read transaction is held from Init until no sequence is
// left to read, or until a failure.
#include <cstdint>
#include <memory>
#include <vector>

#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/schema.h"

namespace quarn_core::storage {
class BTreeCursor;
class Pager;
}  // namespace quarn_core::storage

namespace quarn_core {

enum class MakeFromBtreePhase : uint8_t {
  Init,
  Rewinding,
  FetchingRecord,
  Advancing,
  PopulatingSequencesRewind,
  PopulatingSequencesFetch,
  LoadingTypesRewind,
  LoadingTypesFetch,
  LoadingTypesAdvance,
  Done,
};
const char* make_from_btree_phase_name(MakeFromBtreePhase p);

struct MakeFromBtreeState {
  MakeFromBtreePhase phase = MakeFromBtreePhase::Init;
  std::unique_ptr<storage::BTreeCursor> cursor;
  bool read_tx_active = false;
  schema::SchemaLoadState accumulators;
  std::vector<schema::Schema::SequenceTable> sequence_sources;
  std::unique_ptr<storage::BTreeCursor> sequence_cursor;
  // Set when a step failed: the cursors and collections are gone, and a
  // further step fails instead of reading on.
  bool failed = false;

  MakeFromBtreeState();
  ~MakeFromBtreeState();
  MakeFromBtreeState(MakeFromBtreeState&&) noexcept;
  MakeFromBtreeState& operator=(MakeFromBtreeState&&) noexcept;
};

// One step of the scan into `schema`. On failure the read transaction is
// ended and the cursors dropped before the error returns.
io::IOStep<io::Unit> make_from_btree(MakeFromBtreeState& state, const std::shared_ptr<storage::Pager>& pager,
                                     schema::Schema& schema, const ext::SymbolTable& syms);

}  // namespace quarn_core
