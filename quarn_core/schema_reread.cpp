/*
 * Builds a fresh catalog beside the connection's own and swaps it in at the end, with one function
 * per phase and a loop that drives them. ReparseSchemaState carries the half-built catalog, the
 * running statement and the progress marks across I/O waits, so a phase function can return midway
 * and be entered again. Internal statements see the connection's catalog, not the one being built,
 * so a copy of the partial catalog is installed before a statement that names a table found in it.
 * init_reparse_building comes first; drive_reparse_building is then called again after each wait
 * until it reports done or an error.
 */
#include "quarn_core/schema_reread.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "quarn_core/sequence.h"
#include "quarn_core/util.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core::schema {

using io::IOResult;
using io::IOStep;
using io::Unit;

// Runs on success, on failure and when a re-read is abandoned. The flag stays set after the
// Finished phase too, until the state is destroyed.
ReparseSchemaState::~ReparseSchemaState() { flag_->store(false, std::memory_order_release); }

namespace {

// Replaces the connection's catalog with a copy of `k`; other holders keep
// seeing the catalog they had.
Result<void> install_clone(ReparseContext& ctx, const Schema& k) {
  // Copied before the lock is taken: a failed copy leaves the connection's catalog untouched, and
  // readers do not wait for the copying.
  Schema copy = QTRY(k.try_clone());
  std::unique_lock lock(ctx.catalog_lock);
  Schema* mine = Schema::try_make_mut(ctx.catalog);
  if (!mine) return Err(TolveError(TolveError::Kind::OutOfMemory));
  *mine = std::move(copy);
  if (ctx.generation) ctx.generation->fetch_add(1, std::memory_order_acq_rel);
  return {};
}

Result<Schema> empty_catalog(const ReparseContext& ctx) {
  Schema s = QTRY(Schema::with_options(ctx.custom_types_enabled));
  s.generated_columns_enabled = ctx.generated_columns_enabled;
  return s;
}

// One step of a statement: a row, the end, or I/O to wait for.
struct Stepped {
  bool row = false;
  bool done = false;
  std::optional<io::Completion> io;
};

Result<Stepped> step_once(InternalStatement& stmt) {
  InternalStep s = QTRY(stmt.step());
  switch (s.kind) {
    case InternalStep::Kind::Row: return Stepped{true, false, std::nullopt};
    case InternalStep::Kind::Done: return Stepped{false, true, std::nullopt};
    case InternalStep::Kind::Io: return Stepped{false, false, std::move(s.completion)};
    case InternalStep::Kind::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
    case InternalStep::Kind::Busy: return Err(TolveError::busy());
  }
  return Err(TolveError::internal("unknown step result"));
}

TolveError expected_text() { return TolveError(TolveError::Kind::ConversionError, "Expected text value"); }
TolveError expected_integer() { return TolveError(TolveError::Kind::ConversionError, "Expected integer value"); }

IOStep<Unit> building(ReparseContext& ctx, ReparseSchemaState& st) {
  for (;;) {
    Stepped s = QTRY(step_once(*st.stmt));
    if (s.io) return IOResult<Unit>::io(std::move(*s.io));
    if (s.done) break;
    auto row = st.stmt->row();
    // The size is tested first, as the later tests and reads index up to row[4]. The sql column
    // alone may have another type than expected and is then passed on as none.
    if (row.size() < 5 || !row[0].is_text() || !row[1].is_text() || !row[2].is_text()) return Err(expected_text());
    if (!row[3].is_integer()) return Err(expected_integer());
    std::optional<std::string_view> sql;
    if (row[4].is_text()) sql = row[4].as_text().as_str();
    QTRY_VOID(st.catalog.handle_schema_row(row[0].as_text().as_str(), row[1].as_text().as_str(),
                                           row[2].as_text().as_str(), row[3].as_integer(), sql, *ctx.syms, st.rows,
                                           ctx.database_id_lookup));
  }
  st.stmt.reset();
  // Runs after the last row, when the tables that the gathered indexes belong to are in the
  // catalog whatever order the rows came in.
  QTRY_VOID(st.catalog.populate_indices(*ctx.syms, st.rows, ctx.mvcc));
  QTRY_VOID(st.catalog.populate_materialized_views(st.rows));
  for (auto& vt : st.carried_vtabs) {
    std::string key = util::normalize_ident(vt->name);
    // A table read from the schema rows wins over a carried virtual table with the same normalized
    // name.
    if (!st.catalog.tables.contains(key)) st.catalog.tables.emplace(std::move(key), Table(vt));
  }
  st.carried_vtabs.clear();
  st.phase = ReparseSchemaState::Phase::LoadingSequences;
  return IOResult<Unit>(Unit{});
}

IOStep<Unit> loading_sequences(ReparseContext& ctx, ReparseSchemaState& st) {
  auto& seq = st.sequences;
  // An empty optional marks the first entry into this phase; a call resumed after a wait finds the
  // list set and keeps its index.
  if (!seq.tables) {
    if (st.preserved_sequences) {
      st.catalog.sequences = std::move(*st.preserved_sequences);
      st.preserved_sequences.reset();
      seq.tables.emplace();
    } else {
      seq.tables = st.catalog.sequence_backing_table_names();
      // The statements below name the backing tables: the connection's
      // catalog must know them.
      if (!seq.tables->empty()) QTRY_VOID(install_clone(ctx, st.catalog));
    }
    seq.index = 0;
  }
  while (seq.index < seq.tables->size()) {
    const auto& [table, name] = (*seq.tables)[seq.index];
    const std::string key = util::normalize_ident(name);
    if (st.catalog.sequences.contains(key)) {
      ++seq.index;
      continue;
    }
    // With the descriptor held, a call resumed while waiting for the watermark goes straight to
    // the second read.
    if (!seq.descriptor) {
      QTRY_IO(read_seq_descriptor_row_nonblock(ctx.statements, table, name, seq.descriptor_stmt, seq.descriptor_row));
      seq.descriptor = QTRY(sequence_from_descriptor_meta(name, table, seq.descriptor_row));
      seq.descriptor_stmt.reset();
    }
    QTRY_IO(read_sequence_watermark_row_nonblock(ctx.statements, table, *seq.descriptor, seq.watermark_stmt,
                                                 seq.watermark_row));
    int64_t watermark = QTRY(sequence_watermark(*seq.descriptor, table, seq.watermark_row));
    if (ctx.set_sequence_watermark) ctx.set_sequence_watermark(key, watermark);
    st.catalog.sequences.insert_or_assign(key, std::make_shared<const Sequence>(std::move(*seq.descriptor)));
    // Moving the value out leaves the optional engaged. Without this reset the next table would be
    // taken as already described and skip its own descriptor read.
    seq.descriptor.reset();
    seq.watermark_stmt.reset();
    seq.descriptor_row.cycle.reset();
    seq.watermark_row.is_called.reset();
    ++seq.index;
  }
  if (ctx.custom_types_enabled && st.catalog.tables.contains("__quarn_internal_types")) {
    // The SELECT below needs the types table in the connection's catalog, and the install above is
    // skipped when there are no backing tables or the sequences were preserved.
    QTRY_VOID(install_clone(ctx, st.catalog));
    st.stmt = QTRY(ctx.statements.prepare_internal("SELECT name, sql FROM __quarn_internal_types"));
    st.phase = ReparseSchemaState::Phase::LoadingTypes;
  } else {
    st.phase = ReparseSchemaState::Phase::LoadingStats;
  }
  return IOResult<Unit>(Unit{});
}

// A stored type that does not load fails the re-read: loading on without it
// would leave its domain rules and affinities unapplied.
IOStep<Unit> loading_types(ReparseSchemaState& st) {
  for (;;) {
    Stepped s = QTRY(step_once(*st.stmt));
    if (s.io) return IOResult<Unit>::io(std::move(*s.io));
    if (s.done) break;
    auto row = st.stmt->row();
    if (row.size() < 2 || !row[1].is_text()) return Err(expected_text());
    // The name serves the error message further down and nothing else, so one that is not text
    // becomes an empty string instead of a failure.
    std::string name = row[0].is_text() ? std::string(row[0].as_text().as_str()) : std::string();
    st.type_rows.emplace_back(std::move(name), std::string(row[1].as_text().as_str()));
  }
  st.stmt.reset();
  for (const auto& [name, sql] : st.type_rows) {
    auto r = st.catalog.add_type_from_sql(sql);
    if (!r) {
      return Err(TolveError::corrupt("custom type \"" + name + "\" cannot be loaded: " + r.error().to_string()));
    }
  }
  QTRY_VOID(st.catalog.resolve_all_custom_type_affinities());
  st.phase = ReparseSchemaState::Phase::LoadingStats;
  return IOResult<Unit>(Unit{});
}

IOStep<Unit> loading_stats(ReparseContext& ctx, ReparseSchemaState& st) {
  if (!st.stats_started) {
    st.stats_started = true;
    auto it = st.catalog.tables.find("sqlite_stat1");
    if (ctx.skip_stats || it == st.catalog.tables.end() || !it->second.btree()) {
      st.phase = ReparseSchemaState::Phase::Finished;
      return IOResult<Unit>(Unit{});
    }
    QTRY_VOID(install_clone(ctx, st.catalog));
    st.stmt = QTRY(ctx.statements.prepare_internal("SELECT tbl, idx, stat FROM sqlite_stat1"));
  }
  // Failures while reading, busy and interrupt included, are logged and the re-read goes on; a
  // failed install or prepare above still ends it.
  std::optional<TolveError> failed;
  for (;;) {
    auto stepped = step_once(*st.stmt);
    if (!stepped) {
      failed = std::move(stepped).error();
      break;
    }
    if (stepped->io) return IOResult<Unit>::io(std::move(*stepped->io));
    if (stepped->done) break;
    auto loaded = stats::load_sqlite_stat1_row(st.stmt->row(), st.catalog, st.stats);
    if (!loaded) {
      failed = std::move(loaded).error();
      break;
    }
  }
  if (failed) {
    spdlog::warn("Failed to refresh analyze stats: {}", failed->to_string());
    // Rows loaded before the failure are dropped too: the planner gets no statistics rather than
    // part of them.
    st.stats = {};
  }
  st.stmt.reset();
  st.catalog.analyze_stats = std::move(st.stats);
  st.phase = ReparseSchemaState::Phase::Finished;
  return IOResult<Unit>(Unit{});
}

}  // namespace

Result<std::unique_ptr<ReparseSchemaState>> init_reparse_building(
    ReparseContext& ctx, uint32_t cookie,
    std::optional<std::unordered_map<std::string, std::shared_ptr<const Sequence>>> preserved) {
  // exchange tests and sets in one step, so of two callers one gets through. The refused one
  // returns before a state exists and so does not clear the flag of the re-read that is running.
  if (ctx.reparse_in_progress.exchange(true, std::memory_order_acq_rel)) {
    return Err(TolveError::internal("schema reparse must not recurse on the same connection"));
  }
  auto st = std::make_unique<ReparseSchemaState>(ctx.reparse_in_progress);
  st->catalog = QTRY(empty_catalog(ctx));
  st->catalog.schema_version = cookie;
  st->preserved_sequences = std::move(preserved);
  {
    std::shared_lock lock(ctx.catalog_lock);
    // Collected before the empty catalog is installed below, which takes these tables out of
    // ctx.catalog. Those with registration 0 are left behind.
    for (const auto& [name, t] : ctx.catalog->tables) {
      if (const auto* v = t.virtual_table(); v && (*v)->registration != 0) st->carried_vtabs.push_back(*v);
    }
  }
  QTRY_VOID(install_clone(ctx, st->catalog));
  st->stmt = QTRY(ctx.statements.prepare_internal("SELECT * FROM sqlite_schema"));
  return st;
}

IOStep<Unit> drive_reparse_building(ReparseContext& ctx, ReparseSchemaState& st) {
  using Phase = ReparseSchemaState::Phase;
  for (;;) {
    switch (st.phase) {
      // break leaves just the switch, and the loop enters the phase that was set; a wait or an
      // error returns from the function.
      case Phase::Building: QTRY_IO(building(ctx, st)); break;
      case Phase::LoadingSequences: QTRY_IO(loading_sequences(ctx, st)); break;
      case Phase::LoadingTypes: QTRY_IO(loading_types(st)); break;
      case Phase::LoadingStats: QTRY_IO(loading_stats(ctx, st)); break;
      case Phase::Finished: {
        std::string names;
        for (const auto& [name, t] : st.catalog.tables) names += (names.empty() ? "" : ", ") + name;
        spdlog::debug("reparse_schema: schema_version={}, tables=[{}]", st.catalog.schema_version, names);
        // Taken after the names are joined, so that the lock covers just the swap and the
        // generation step.
        std::unique_lock lock(ctx.catalog_lock);
        Schema* mine = Schema::try_make_mut(ctx.catalog);
        if (!mine) return Err(TolveError(TolveError::Kind::OutOfMemory));
        *mine = std::move(st.catalog);
        if (ctx.generation) ctx.generation->fetch_add(1, std::memory_order_acq_rel);
        return IOResult<Unit>(Unit{});
      }
    }
  }
}

}  // namespace quarn_core::schema
