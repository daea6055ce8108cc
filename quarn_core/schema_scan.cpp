/*
 * Walks the schema table with a cursor from page 1 and feeds its rows to a Schema, then reads one
 * row per sequence and, if custom types are on, the stored types. make_from_btree wraps step, a
 * loop over st.phase: a cursor call that must wait returns with the phase unchanged, and the next
 * call runs that phase's case again from its top. Work that must not be repeated therefore comes
 * after the wait in its case. One pager read transaction spans the reads, and read_tx_active
 * records whether it still has to be ended.
 */
#include "quarn_core/schema_scan.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/log.h"
#include "quarn_core/sequence.h"
#include "quarn_core/util.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core {

using storage::BTreeCursor;

const char* make_from_btree_phase_name(MakeFromBtreePhase p) {
  switch (p) {
    case MakeFromBtreePhase::Init: return "Init";
    case MakeFromBtreePhase::Rewinding: return "Rewinding";
    case MakeFromBtreePhase::FetchingRecord: return "FetchingRecord";
    case MakeFromBtreePhase::Advancing: return "Advancing";
    case MakeFromBtreePhase::PopulatingSequencesRewind: return "PopulatingSequencesRewind";
    case MakeFromBtreePhase::PopulatingSequencesFetch: return "PopulatingSequencesFetch";
    case MakeFromBtreePhase::LoadingTypesRewind: return "LoadingTypesRewind";
    case MakeFromBtreePhase::LoadingTypesFetch: return "LoadingTypesFetch";
    case MakeFromBtreePhase::LoadingTypesAdvance: return "LoadingTypesAdvance";
    case MakeFromBtreePhase::Done: return "Done";
  }
  return "?";
}

// Defined here because the header only forward-declares BTreeCursor, and destroying a unique_ptr
// to it needs the complete type.
MakeFromBtreeState::MakeFromBtreeState() = default;
MakeFromBtreeState::~MakeFromBtreeState() = default;
MakeFromBtreeState::MakeFromBtreeState(MakeFromBtreeState&&) noexcept = default;
MakeFromBtreeState& MakeFromBtreeState::operator=(MakeFromBtreeState&&) noexcept = default;

namespace {

// Returns a copy, so the text stays valid when the cursor moves off the record. NULL or a number
// in the column is an error.
Result<std::string> text_column(const ImmutableRecord& rec, size_t i) {
  auto v = QTRY(rec.get_value(i));
  if (!v.is_text()) return Err(TolveError(TolveError::Kind::ConversionError, "Expected text value"));
  return std::string(v.as_text());
}

Result<int64_t> integer_column(const ImmutableRecord& rec, size_t i) {
  auto v = QTRY(rec.get_value(i));
  if (!v.is_integer()) return Err(TolveError(TolveError::Kind::ConversionError, "Expected integer value"));
  return v.as_integer();
}

// One row of the schema table: type, name, tbl_name, rootpage, sql.
struct SchemaRow {
  std::string type;
  std::string name;
  std::string tbl_name;
  int64_t rootpage = 0;
  std::optional<std::string> sql;  // none for automatic indexes
};

Result<SchemaRow> decode_schema_row(const ImmutableRecord& rec) {
  SchemaRow row;
  row.type = QTRY(text_column(rec, 0));
  row.name = QTRY(text_column(rec, 1));
  row.tbl_name = QTRY(text_column(rec, 2));
  row.rootpage = QTRY(integer_column(rec, 3));
  auto sql = QTRY(rec.get_value(4));
  if (sql.is_text()) row.sql = std::string(sql.as_text());
  return row;
}

// At open only the main database exists.
std::optional<size_t> open_database_id(std::string_view name) {
  if (name == "main") return 0;
  if (name == "temp") return 1;
  return std::nullopt;
}

Result<schema::Sequence> decode_sequence(const std::string& name, const ImmutableRecord* rec) {
  if (!rec)
    return Err(TolveError::corrupt(fmt::format(
        "internal sequence backing table for \"{}\" is empty; the descriptor metadata row must always be present",
        name)));
  // Indexed by column number. Columns 1 to 6 holding 7, 1, 5, 1, 100, 0 give start 1, increment 5,
  // min 1, max 100 and no cycle; column 1 must be an integer too but is not passed on.
  int64_t v[7] = {};
  for (size_t i = 1; i <= 6; i++) {
    auto col = rec->get_value(i);
    if (!col || !col->is_integer())
      return Err(TolveError::corrupt(fmt::format(
          "internal sequence backing table for \"{}\" descriptor row is malformed (expected integers for "
          "start/inc/min/max/cycle)",
          name)));
    v[i] = col->as_integer();
  }
  const bool cycle = v[6] != 0;
  auto seq = schema::Sequence::new_(name, v[2], v[3], v[4], v[5], cycle);
  if (!seq)
    return Err(TolveError::corrupt(fmt::format(
        "internal sequence backing table for \"{}\" has invalid persisted metadata (start={}, increment={}, "
        "min={}, max={}, cycle={}): {}",
        name, v[2], v[3], v[4], v[5], cycle ? "true" : "false", seq.error().to_string())));
  return std::move(*seq);
}

constexpr std::string_view kTypesTable = "__quarn_internal_types";

// Everything read: the read transaction ends and the indexes and views join
// their tables.
Result<void> finish(MakeFromBtreeState& st, const std::shared_ptr<storage::Pager>& pager, schema::Schema& schema,
                    const ext::SymbolTable& syms) {
  pager->end_read_tx();
  // Cleared right after the transaction ends, so that a failure in the two calls below does not
  // make make_from_btree end it a second time.
  st.read_tx_active = false;
  QTRY_VOID(schema.populate_indices(syms, st.accumulators, false));
  QTRY_VOID(schema.populate_materialized_views(st.accumulators));
  st.phase = MakeFromBtreePhase::Done;
  return {};
}

io::IOStep<io::Unit> step(MakeFromBtreeState& st, const std::shared_ptr<storage::Pager>& pager,
                          schema::Schema& schema, const ext::SymbolTable& syms) {
  for (;;) {
    QDEBUG("make_from_btree: state.phase={}", make_from_btree_phase_name(st.phase));
    switch (st.phase) {
      case MakeFromBtreePhase::Init:
        st.cursor = QTRY(BTreeCursor::new_(pager, 1));
        QTRY_VOID(pager->begin_read_tx());
        // Set once the transaction has begun: if begin_read_tx fails, the cleanup has nothing to
        // end.
        st.read_tx_active = true;
        st.accumulators = schema::SchemaLoadState{};
        st.phase = MakeFromBtreePhase::Rewinding;
        continue;
      case MakeFromBtreePhase::Rewinding:
        QTRY_IO(st.cursor->rewind());
        st.phase = MakeFromBtreePhase::FetchingRecord;
        continue;
      case MakeFromBtreePhase::FetchingRecord: {
        const ImmutableRecord* rec = QTRY_IO(st.cursor->record());
        if (rec) {
          const SchemaRow row = QTRY(decode_schema_row(*rec));
          // A table whose module is not registered here goes in as a stand-in
          // that refuses its use; the rest of the file stays usable.
          auto added = schema.handle_schema_row(
              row.type, row.name, row.tbl_name, row.rootpage,
              row.sql ? std::optional<std::string_view>(*row.sql) : std::nullopt, syms, st.accumulators,
              open_database_id);
          // An extension error costs a warning and the scan goes on with the next row; other
          // errors end it.
          if (!added && added.error().kind() == TolveError::Kind::ExtensionError)
            QWARN("open warning, failed to load extension: {}", added.error().to_string());
          else if (!added)
            return Err(added.error());
          // Advancing is a phase of its own so that a wait in next() does not hand the same row to
          // the schema twice.
          st.phase = MakeFromBtreePhase::Advancing;
          continue;
        }
        st.sequence_sources = schema.sequence_backing_tables();
        // Must be dropped here: LoadingTypesRewind opens a cursor only when none is held and would
        // otherwise read the schema table as if it held types.
        st.cursor.reset();
        st.phase = MakeFromBtreePhase::PopulatingSequencesRewind;
        continue;
      }
      case MakeFromBtreePhase::Advancing:
        QTRY_IO(st.cursor->next());
        st.phase = MakeFromBtreePhase::FetchingRecord;
        continue;
      case MakeFromBtreePhase::PopulatingSequencesRewind: {
        // Sources are taken from the back, and those with a root page below 1 are dropped unread.
        // With root pages 5, 0, 9, page 9 is read, 0 is discarded, then 5 is read.
        while (!st.sequence_sources.empty() && st.sequence_sources.back().root_page < 1)
          st.sequence_sources.pop_back();
        if (st.sequence_sources.empty()) {
          st.phase = MakeFromBtreePhase::LoadingTypesRewind;
          continue;
        }
        // Kept if already open, as a rewind that had to wait comes back through here.
        if (!st.sequence_cursor) st.sequence_cursor = QTRY(BTreeCursor::new_(pager, st.sequence_sources.back().root_page));
        QTRY_IO(st.sequence_cursor->rewind());
        st.phase = MakeFromBtreePhase::PopulatingSequencesFetch;
        continue;
      }
      case MakeFromBtreePhase::PopulatingSequencesFetch: {
        const ImmutableRecord* rec = QTRY_IO(st.sequence_cursor->record());
        // Popped after the wait, so a resumed call still finds its source at the back.
        auto source = std::move(st.sequence_sources.back());
        st.sequence_sources.pop_back();
        // rec comes from the cursor, so it is decoded before the cursor goes. The reset then lets
        // the next source open a cursor on its own root page.
        auto seq = decode_sequence(source.sequence, rec);
        st.sequence_cursor.reset();
        if (!seq) return Err(seq.error());
        schema.add_sequence(std::make_shared<const schema::Sequence>(std::move(*seq)));
        st.phase = MakeFromBtreePhase::PopulatingSequencesRewind;
        continue;
      }
      case MakeFromBtreePhase::LoadingTypesRewind: {
        const auto types = schema.get_btree_table(std::string(kTypesTable));
        // With the feature off, no types table or a root page below 1, the reading ends here;
        // finish sets Done and the loop then returns.
        if (!schema.custom_types_enabled || !types || types->root_page < 1) {
          QTRY_VOID(finish(st, pager, schema, syms));
          continue;
        }
        if (!st.cursor) st.cursor = QTRY(BTreeCursor::new_(pager, types->root_page));
        QTRY_IO(st.cursor->rewind());
        st.phase = MakeFromBtreePhase::LoadingTypesFetch;
        continue;
      }
      case MakeFromBtreePhase::LoadingTypesFetch: {
        const ImmutableRecord* rec = QTRY_IO(st.cursor->record());
        if (!rec) {
          // Tables were read before their types: their domain rules and
          // affinities apply now.
          st.cursor.reset();
          QTRY_VOID(schema.resolve_all_custom_type_affinities());
          QTRY_VOID(finish(st, pager, schema, syms));
          continue;
        }
        const std::string name = QTRY(text_column(*rec, 0));
        const std::string sql = QTRY(text_column(*rec, 1));
        auto added = schema.add_type_from_sql(sql);
        if (!added) {
          return Err(TolveError::corrupt("custom type \"" + name + "\" cannot be loaded: " + added.error().to_string()));
        }
        st.phase = MakeFromBtreePhase::LoadingTypesAdvance;
        continue;
      }
      case MakeFromBtreePhase::LoadingTypesAdvance:
        QTRY_IO(st.cursor->next());
        st.phase = MakeFromBtreePhase::LoadingTypesFetch;
        continue;
      // A call made after the end lands here and touches neither the pager nor the schema.
      case MakeFromBtreePhase::Done:
        return io::io_done();
    }
  }
}

}  // namespace

io::IOStep<io::Unit> make_from_btree(MakeFromBtreeState& state, const std::shared_ptr<storage::Pager>& pager,
                                     schema::Schema& schema, const ext::SymbolTable& syms) {
  // The cleanup below drops the cursors but leaves phase where it was, so resuming could
  // dereference a null cursor.
  if (state.failed) return Err(TolveError::internal("the schema scan failed and cannot continue"));
  auto r = step(state, pager, schema, syms);
  // A wait is not an error: it skips this block and keeps the transaction and cursors for the next
  // call.
  if (!r) {
    if (state.read_tx_active) pager->end_read_tx();
    state.read_tx_active = false;
    state.cursor.reset();
    state.sequence_cursor.reset();
    state.sequence_sources.clear();
    state.accumulators = schema::SchemaLoadState{};
    // Entries already added to the schema are not taken back; just the scan's own state is
    // cleared.
    state.failed = true;
  }
  return r;
}

}  // namespace quarn_core
