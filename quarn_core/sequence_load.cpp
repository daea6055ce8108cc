/*
 * Rebuilds sequence descriptors and brings autoincrement backing tables level by running internal
 * SQL statements. Both loaders keep their progress in the caller's state, so a wait for I/O can
 * return from the middle of a statement and the next call continues it. The descriptor loader
 * reads a table's descriptor first, because the increment's sign decides which row holds the
 * watermark, and then reports the watermark and registers the sequence. The catalog lock is held
 * only for short lookups and inserts, not while a statement is prepared or stepped.
 */
#include "quarn_core/sequence_load.h"

#include <fmt/format.h>

#include <mutex>

#include "quarn_core/btree_table.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"

namespace quarn_core::schema {

// Doubles each inner quote, so a"b becomes "a""b" and the name stays a single identifier in the
// SQL text.
std::string quote_table_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

namespace {

using io::IOResult;
using io::IOStep;
using io::Unit;

TolveError expected_integer() { return TolveError(TolveError::Kind::ConversionError, "Expected integer value"); }

// Steps `stmt` to its end, handing each row to `on_row`.
template <class F>
IOStep<Unit> drain(InternalStatement& stmt, F&& on_row) {
  // Leaves the loop only by returning. After an I/O return the next call steps the same statement
  // onward, so on_row must store its results where they outlive this call.
  for (;;) {
    InternalStep s = QTRY(stmt.step());
    switch (s.kind) {
      case InternalStep::Kind::Row: QTRY_VOID(on_row(stmt.row())); break;
      case InternalStep::Kind::Done: return IOResult<Unit>(Unit{});
      case InternalStep::Kind::Io: return IOResult<Unit>::io(std::move(s.completion));
      case InternalStep::Kind::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
      case InternalStep::Kind::Busy: return Err(TolveError::busy());
    }
  }
}

std::string context(std::string_view table, std::string_view sequence) {
  return fmt::format("internal sequence backing table \"{}\" for sequence \"{}\"", table, sequence);
}

// A read over a backing table: prepares on the first call, then steps;
// failures are reported as corruption of that table.
template <class F>
IOStep<Unit> read_rows(InternalStatementSource& src, std::string_view table, std::string_view sequence,
                       const char* what, const std::string& sql, std::unique_ptr<InternalStatement>& stmt,
                       F&& on_row, const std::function<void()>& on_prepare) {
  // A null stmt marks the first call; a set one is resumed. on_prepare therefore runs once per
  // statement: clearing the row on every call would lose one already read before an I/O wait.
  if (!stmt) {
    auto p = src.prepare_internal(sql);
    if (!p) {
      return Err(TolveError::corrupt(fmt::format("{}: cannot prepare {} SELECT: {}", context(table, sequence), what,
                                                 p.error().to_string())));
    }
    stmt = std::move(*p);
    on_prepare();
  }
  // A pending I/O result counts as success here and is passed on unchanged for the caller to wait
  // on.
  auto r = drain(*stmt, on_row);
  if (!r) {
    return Err(TolveError::corrupt(
        fmt::format("{}: {} row read failed: {}", context(table, sequence), what, r.error().to_string())));
  }
  return r;
}

}  // namespace

IOStep<Unit> read_seq_descriptor_row_nonblock(InternalStatementSource& src, std::string_view table,
                                              std::string_view sequence, std::unique_ptr<InternalStatement>& stmt,
                                              SequenceDescriptorRow& row) {
  std::string sql = "SELECT start, inc, min, max, cycle FROM " + quote_table_name(table) + " LIMIT 1";
  return read_rows(
      src, table, sequence, "descriptor", sql, stmt,
      [&](std::span<const Value> v) -> Result<void> {
        if (v.size() < 5) return Err(expected_integer());
        // All five columns are checked before the first is stored, so a row with a wrong type
        // leaves the output untouched.
        for (size_t i = 0; i < 5; ++i) {
          if (!v[i].is_integer()) return Err(expected_integer());
        }
        row.start = v[0].as_integer();
        row.inc = v[1].as_integer();
        row.min = v[2].as_integer();
        row.max = v[3].as_integer();
        row.cycle = v[4].as_integer() != 0;
        return {};
      },
      [&] { row.cycle.reset(); });
}

// The row furthest along in the sequence's direction is wanted: of values 5 and 9 an ascending
// sequence takes 9, a descending one 5.
IOStep<Unit> read_sequence_watermark_row_nonblock(InternalStatementSource& src, std::string_view table,
                                                  const Sequence& sequence, std::unique_ptr<InternalStatement>& stmt,
                                                  SequenceWatermarkRow& row) {
  std::string sql = "SELECT value, is_called FROM " + quote_table_name(table) + " ORDER BY value " +
                    (sequence.increment > 0 ? "DESC" : "ASC") + " LIMIT 1";
  return read_rows(
      src, table, sequence.name, "watermark", sql, stmt,
      [&](std::span<const Value> v) -> Result<void> {
        if (v.size() < 2 || !v[0].is_integer() || !v[1].is_integer()) return Err(expected_integer());
        row.value = v[0].as_integer();
        row.is_called = v[1].as_integer() != 0;
        return {};
      },
      [&] { row.is_called.reset(); });
}

Result<Sequence> sequence_from_descriptor_meta(std::string_view sequence, std::string_view table,
                                               const SequenceDescriptorRow& row) {
  // cycle is cleared at prepare and set by the row callback, so its absence after a finished read
  // means the table held no row.
  if (!row.cycle) {
    return Err(TolveError::corrupt(context(table, sequence) +
                                   " is empty; the descriptor metadata row must always be present"));
  }
  // Stored values go through the same checks as new ones, so a row with inc 0, say, is reported as
  // corruption.
  auto s = Sequence::new_(std::string(sequence), row.start, row.inc, row.min, row.max, *row.cycle);
  if (!s) {
    return Err(TolveError::corrupt(context(table, sequence) + " descriptor is invalid: " + s.error().to_string()));
  }
  return s;
}

// With value 9 and increment 5, a called row gives 14 and an uncalled one 9, since 9 itself is
// still to be handed out. Descending and cycling sequences give the stored value.
Result<int64_t> sequence_watermark(const Sequence& s, std::string_view table, const SequenceWatermarkRow& row) {
  if (!row.is_called) {
    return Err(TolveError::corrupt(context(table, s.name) + " is empty; cannot derive sequence watermark"));
  }
  int64_t next = 0;
  if (*row.is_called && s.increment > 0 && !s.cycle && !__builtin_add_overflow(row.value, s.increment, &next)) {
    return next;
  }
  return row.value;
}

IOStep<Unit> load_sequence_descriptors_via_sql_nonblock(CatalogContext& ctx, LoadSequenceDescriptorsState& state) {
  // Clears everything kept for one table. Without it the next table would resume the previous
  // one's statement or use its descriptor.
  auto reset_pair = [&] {
    state.descriptor.reset();
    state.descriptor_stmt.reset();
    state.watermark_stmt.reset();
    state.descriptor_row.cycle.reset();
    state.watermark_row.is_called.reset();
  };
  // The table list is taken once, on the first call, so index keeps its meaning across I/O waits.
  if (!state.tables) {
    std::shared_lock lock(ctx.catalog_lock);
    state.tables = ctx.catalog->sequence_backing_table_names();
    state.index = 0;
    reset_pair();
  }
  while (state.index < state.tables->size()) {
    const auto& [table, name] = (*state.tables)[state.index];
    const std::string key = util::normalize_ident(name);
    bool known;
    {
      // Looked up again on every entry, including after an I/O wait, so a sequence registered in
      // the meantime is skipped and not replaced.
      std::shared_lock lock(ctx.catalog_lock);
      known = ctx.catalog->get_sequence(key) != nullptr;
    }
    if (known) {
      ++state.index;
      reset_pair();
      continue;
    }
    // A descriptor already in state means an earlier call finished this half, and a resumed call
    // goes straight to the watermark.
    if (!state.descriptor) {
      QTRY_IO(read_seq_descriptor_row_nonblock(ctx.statements, table, name, state.descriptor_stmt,
                                               state.descriptor_row));
      state.descriptor = QTRY(sequence_from_descriptor_meta(name, table, state.descriptor_row));
      state.descriptor_stmt.reset();
      state.descriptor_row.cycle.reset();
    }
    QTRY_IO(read_sequence_watermark_row_nonblock(ctx.statements, table, *state.descriptor, state.watermark_stmt,
                                                 state.watermark_row));
    int64_t watermark = QTRY(sequence_watermark(*state.descriptor, table, state.watermark_row));
    // Reported before the sequence enters the catalog, so whoever finds it there comes after its
    // watermark was set.
    if (ctx.set_sequence_watermark) ctx.set_sequence_watermark(key, watermark);
    auto seq = std::make_shared<const Sequence>(std::move(*state.descriptor));
    {
      std::unique_lock lock(ctx.catalog_lock);
      // Changes to the catalog pointer and the map happen under the exclusive lock. On failure
      // index has not moved, so this table does not count as done.
      Schema* s = Schema::try_make_mut(ctx.catalog);
      if (!s) return Err(TolveError(TolveError::Kind::OutOfMemory));
      s->sequences.insert_or_assign(key, std::move(seq));
    }
    ++state.index;
    reset_pair();
  }
  return IOResult<Unit>(Unit{});
}

// A state machine in which break leaves the switch and the loop enters the next phase. For seq 7,
// a backing maximum of 9 is left alone; a called row at 7 only reports watermark 8; an uncalled
// row at 7, a lower maximum or an empty table first gets a row at 7 written, then reports 8.
IOStep<Unit> sync_autoincrement_backing_tables_from_sqlite_sequence_nonblock(CatalogContext& ctx,
                                                                             SyncAutoincrementState& state) {
  using Phase = SyncAutoincrementState::Phase;
  auto is_stored_table = [&](std::string_view name) {
    std::shared_lock lock(ctx.catalog_lock);
    return ctx.catalog->get_btree_table(name) != nullptr;
  };
  // The table's sequence goes on after the row sqlite_sequence names,
  // whether that row had to be written or was there already.
  auto publish_watermark = [&] {
    if (!ctx.set_sequence_watermark) return;
    const auto& [table, seq] = state.rows[state.position];
    // The largest value is kept as it is, because adding 1 would overflow.
    ctx.set_sequence_watermark(util::normalize_ident(autoincrement_sequence_name(table)),
                               seq == INT64_MAX ? seq : seq + 1);
  };
  for (;;) {
    switch (state.phase) {
      case Phase::Start: {
        bool present;
        {
          std::shared_lock lock(ctx.catalog_lock);
          auto it = ctx.catalog->tables.find("sqlite_sequence");
          present = it != ctx.catalog->tables.end() && it->second.btree();
        }
        // Without a stored sqlite_sequence table there is nothing to bring level, and the call is
        // done at once.
        if (!present) return IOResult<Unit>(Unit{});
        state.stmt = QTRY(ctx.statements.prepare_internal("SELECT name, seq FROM sqlite_sequence"));
        state.rows.clear();
        state.phase = Phase::ReadSequenceRows;
        break;
      }
      case Phase::ReadSequenceRows: {
        QTRY_IO(drain(*state.stmt, [&](std::span<const Value> v) -> Result<void> {
          if (v.empty() || !v[0].is_text()) {
            return Err(TolveError(TolveError::Kind::ConversionError, "Expected text value"));
          }
          if (v.size() < 2 || !v[1].is_integer()) return Err(expected_integer());
          // The name is copied because the rows are used long after this statement is gone.
          state.rows.emplace_back(std::string(v[0].as_text().as_str()), v[1].as_integer());
          return {};
        }));
        // All rows are collected before any backing table is touched. The phases share this one
        // statement slot, so each empties it before handing over.
        state.stmt.reset();
        state.position = 0;
        state.phase = Phase::NextRow;
        break;
      }
      case Phase::NextRow: {
        if (state.position >= state.rows.size()) return IOResult<Unit>(Unit{});
        const std::string sequence = autoincrement_sequence_name(state.rows[state.position].first);
        state.table = std::string(kSequenceTablePrefix) + sequence;
        // A table listed in sqlite_sequence but without a backing table is passed over.
        if (!is_stored_table(state.table)) {
          ++state.position;
          break;
        }
        state.stmt = QTRY(ctx.statements.prepare_internal("SELECT MAX(value) FROM " + quote_table_name(state.table)));
        state.max.reset();
        state.phase = Phase::ReadMax;
        break;
      }
      case Phase::ReadMax: {
        QTRY_IO(drain(*state.stmt, [&](std::span<const Value> v) -> Result<void> {
          // MAX over an empty table yields NULL, which leaves max absent and leads to the write
          // below.
          if (!v.empty() && v[0].is_integer()) state.max = v[0].as_integer();
          return {};
        }));
        state.stmt.reset();
        const int64_t seq = state.rows[state.position].second;
        // The backing table is already ahead, and writing the lower seq would gain nothing.
        if (state.max && seq < *state.max) {
          ++state.position;
          state.phase = Phase::NextRow;
          break;
        }
        if (state.max && seq == *state.max) {
          // Level: the write is needed only when the row at seq was not
          // handed out yet. Rewriting a level table at every start would
          // log a change per open, and fail a read-only one.
          state.stmt = QTRY(ctx.statements.prepare_internal(
              fmt::format("SELECT is_called FROM {} WHERE value = {}", quote_table_name(state.table), seq)));
          // Cleared here because the query may return no row, and a true left from an earlier
          // table would then skip the write.
          state.called = false;
          state.phase = Phase::ReadCalled;
          break;
        }
        state.phase = Phase::WriteRow;
        break;
      }
      case Phase::ReadCalled: {
        QTRY_IO(drain(*state.stmt, [&](std::span<const Value> v) -> Result<void> {
          if (!v.empty() && v[0].is_integer() && v[0].as_integer() != 0) state.called = true;
          return {};
        }));
        state.stmt.reset();
        if (state.called) {
          publish_watermark();
          ++state.position;
          state.phase = Phase::NextRow;
          break;
        }
        state.phase = Phase::WriteRow;
        break;
      }
      case Phase::WriteRow: {
        // This phase is entered again after an I/O wait; the check keeps the INSERT already under
        // way from being prepared anew. It relies on the earlier phases having emptied the slot,
        // or their SELECT would be stepped instead.
        if (!state.stmt) state.stmt = QTRY(ctx.statements.prepare_internal(
            fmt::format("INSERT OR REPLACE INTO {}(value, is_called, start, inc, min, max, cycle) VALUES ({}, 1, 1, "
                        "1, 1, {}, 0)",
                        quote_table_name(state.table), state.rows[state.position].second, INT64_MAX)));
        QTRY_IO(drain(*state.stmt, [](std::span<const Value>) -> Result<void> { return {}; }));
        state.stmt.reset();
        // Reported only once the INSERT has run to its end, so a failed write leaves the watermark
        // alone.
        publish_watermark();
        ++state.position;
        state.phase = Phase::NextRow;
        break;
      }
    }
  }
}

}  // namespace quarn_core::schema
