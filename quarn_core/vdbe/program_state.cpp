#include "quarn_core/vdbe/program_state.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_cursor_spares.h"
#include "quarn_core/vdbe/bloom_filter.h"
#include "quarn_core/vdbe/hash_table.h"
#include "quarn_core/vdbe/nested_statement.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_core/vdbe/rowset.h"

namespace quarn_core::vdbe {

const char* active_op_name(ActiveOpKind k) {
  switch (k) {
    case ActiveOpKind::None: return "None";
    case ActiveOpKind::ClearBtree: return "ClearBtree";
    case ActiveOpKind::Delete: return "Delete";
    case ActiveOpKind::Destroy: return "Destroy";
    case ActiveOpKind::IdxDelete: return "IdxDelete";
    case ActiveOpKind::IntegrityCheck: return "IntegrityCheck";
    case ActiveOpKind::OpenEphemeral: return "OpenEphemeral";
    case ActiveOpKind::Program: return "Program";
    case ActiveOpKind::NewRowid: return "NewRowid";
    case ActiveOpKind::IdxInsert: return "IdxInsert";
    case ActiveOpKind::Insert: return "Insert";
    case ActiveOpKind::NoConflict: return "NoConflict";
    case ActiveOpKind::Column: return "Column";
    case ActiveOpKind::RowId: return "RowId";
    case ActiveOpKind::Transaction: return "Transaction";
    case ActiveOpKind::Attach: return "Attach";
    case ActiveOpKind::JournalMode: return "JournalMode";
    case ActiveOpKind::ParseSchema: return "ParseSchema";
    case ActiveOpKind::HashBuild: return "HashBuild";
    case ActiveOpKind::HashProbe: return "HashProbe";
    case ActiveOpKind::InitCdcVersion: return "InitCdcVersion";
    case ActiveOpKind::VacuumInto: return "VacuumInto";
    case ActiveOpKind::Vacuum: return "Vacuum";
    case ActiveOpKind::PopulateMaterializedViews: return "PopulateMaterializedViews";
    case ActiveOpKind::IntegrityCk: return "IntegrityCk";
  }
  return "?";
}

std::string ActiveOpStateSlot::debug() const {
  return fmt::format("ActiveOpStateSlot {{ state: {} }}", active_op_name(state.kind));
}

TolveError ActiveOpStateSlot::mismatch(ActiveOpKind wanted) const {
  return TolveError::internal(
      fmt::format("active opcode state mismatch: expected {}, got {}", active_op_name(wanted), active_op_name(state.kind)));
}

void StatementMetrics::add_signed(int64_t& c, int64_t n) {
  int64_t r;
  if (__builtin_add_overflow(c, n, &r)) r = n > 0 ? INT64_MAX : INT64_MIN;
  c = r;
}

void ProgramState::flush_pending_next_steps() {
  // Every step ends here, and most (a write, a point read) stepped no scan.
  if ((pending_next_steps[0] | pending_next_steps[1] | pending_next_steps[2]) == 0) return;
  uint64_t all = 0;
  for (uint64_t n : pending_next_steps) all = all > UINT64_MAX - n ? UINT64_MAX : all + n;
  StatementMetrics::add(metrics.rows_read, all);
  StatementMetrics::add(metrics.next_steps, all);
  StatementMetrics::add_signed(metrics.cursor_moves, all > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(all));
  StatementMetrics::add(metrics.table_scan_steps, pending_next_steps[0]);
  StatementMetrics::add(metrics.index_scan_steps, pending_next_steps[1]);
  for (uint64_t& n : pending_next_steps) n = 0;
}

namespace {

using DeferredSeek = std::optional<PendingSeek>;
constexpr size_t kSlotAlign =
    std::max({alignof(Register), alignof(std::optional<Cursor>), alignof(uint64_t), alignof(DeferredSeek)});

size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

void destroy_slots(void* block, StateSlots<Register>& regs, StateSlots<std::optional<Cursor>>& cursors,
                   StateSlots<std::optional<Cursor>>& parked) {
  std::destroy(parked.begin(), parked.end());
  std::destroy(cursors.begin(), cursors.end());
  std::destroy(regs.begin(), regs.end());
  // The sequences and deferred seeks are trivially destructible.
  static_assert(std::is_trivially_destructible_v<uint64_t> && std::is_trivially_destructible_v<DeferredSeek>);
  if (block) ::operator delete(block, std::align_val_t{kSlotAlign});
}

}  // namespace

void CursorSlots::release() {
  if (!block_) return;
  destroy_slots(block_, *registers_, *this, *parked_);
  block_ = nullptr;
}

void ProgramState::build_slots(size_t max_registers, size_t max_cursors) {
  const size_t n_seq = std::max(cursor_sequences.size(), max_cursors);
  const size_t n_def = std::max(deferred_seeks.size(), max_cursors);
  const size_t at_cursors = align_up(max_registers * sizeof(Register), alignof(std::optional<Cursor>));
  // The parked cursors and the spares' tickets follow the cursors, as
  // many: parking at a run's end never allocates.
  const size_t at_parked = at_cursors + max_cursors * sizeof(std::optional<Cursor>);
  const size_t at_tickets = align_up(at_parked + max_cursors * sizeof(std::optional<Cursor>), alignof(uint64_t));
  const size_t at_seq = at_tickets + max_cursors * sizeof(uint64_t);
  const size_t at_def = align_up(at_seq + n_seq * sizeof(uint64_t), alignof(DeferredSeek));
  const size_t bytes = at_def + n_def * sizeof(DeferredSeek);
  auto* block = static_cast<std::byte*>(bytes ? ::operator new(bytes, std::align_val_t{kSlotAlign}) : nullptr);

  StateSlots<Register> regs;
  regs.p_ = reinterpret_cast<Register*>(block);
  regs.n_ = max_registers;
  StateSlots<std::optional<Cursor>> curs;
  curs.p_ = reinterpret_cast<std::optional<Cursor>*>(block + at_cursors);
  curs.n_ = max_cursors;
  StateSlots<std::optional<Cursor>> parked;
  parked.p_ = reinterpret_cast<std::optional<Cursor>*>(block + at_parked);
  parked.n_ = max_cursors;
  StateSlots<uint64_t> tickets;
  tickets.p_ = reinterpret_cast<uint64_t*>(block + at_tickets);
  tickets.n_ = max_cursors;
  StateSlots<uint64_t> seq;
  seq.p_ = reinterpret_cast<uint64_t*>(block + at_seq);
  seq.n_ = n_seq;
  StateSlots<DeferredSeek> def;
  def.p_ = reinterpret_cast<DeferredSeek*>(block + at_def);
  def.n_ = n_def;

  const size_t keep_regs = std::min(registers.size(), max_registers);
  std::uninitialized_move_n(registers.begin(), keep_regs, regs.begin());
  std::uninitialized_default_construct(regs.begin() + keep_regs, regs.end());
  const size_t keep_cursors = std::min(cursors.size(), max_cursors);
  std::uninitialized_move_n(cursors.begin(), keep_cursors, curs.begin());
  std::uninitialized_default_construct(curs.begin() + keep_cursors, curs.end());
  const size_t keep_parked = std::min(parked_cursors.size(), max_cursors);
  std::uninitialized_move_n(parked_cursors.begin(), keep_parked, parked.begin());
  std::uninitialized_default_construct(parked.begin() + keep_parked, parked.end());
  const size_t keep_tickets = std::min(parked_spares.size(), max_cursors);
  std::uninitialized_copy_n(parked_spares.begin(), keep_tickets, tickets.begin());
  std::uninitialized_fill(tickets.begin() + keep_tickets, tickets.end(), 0);
  std::uninitialized_copy_n(cursor_sequences.begin(), cursor_sequences.size(), seq.begin());
  std::uninitialized_fill(seq.begin() + cursor_sequences.size(), seq.end(), 0);
  std::uninitialized_copy_n(deferred_seeks.begin(), deferred_seeks.size(), def.begin());
  std::uninitialized_fill(def.begin() + deferred_seeks.size(), def.end(), std::nullopt);

  cursors.release();
  registers = regs;
  static_cast<StateSlots<std::optional<Cursor>>&>(cursors) = curs;
  parked_cursors = parked;
  parked_spares = tickets;
  cursor_sequences = seq;
  deferred_seeks = def;
  cursors.block_ = block;
}

ProgramState::ProgramState(size_t max_registers, size_t max_cursors, storage::BTreeCursorSpares* cursor_spares)
    : cursor_spares(cursor_spares) {
  cursors.registers_ = &registers;
  cursors.parked_ = &parked_cursors;
  build_slots(max_registers, max_cursors);
}

// What this statement's tickets still name stays for the statements to
// come: a statement made for one call may have taken a kept one's cursor.
ProgramState::~ProgramState() {
  if (!cursor_spares) return;
  for (const uint64_t t : parked_spares)
    if (t) cursor_spares->disown(t);
}

void ProgramState::drop_spares() {
  if (!cursor_spares) return;
  for (uint64_t& t : parked_spares) {
    if (t) cursor_spares->drop(t);
    t = 0;
  }
}

EphemeralFiles::~EphemeralFiles() = default;

void EphemeralFiles::clear() {
  if (map_) map_->clear();
}

void EphemeralFiles::erase(size_t id) {
  if (map_) map_->erase(id);
}

std::unique_ptr<io::TempFile>& EphemeralFiles::operator[](size_t id) {
  if (!map_) map_ = std::make_unique<Map>();
  return (*map_)[id];
}

TolveError ProgramState::register_out_of_range(size_t i) const {
  return TolveError::internal(fmt::format("register {} is outside the register file ({} registers)", i, registers.size()));
}

void ProgramState::clear_rowsets(size_t first, size_t last) {
  // Emptied where they are, for the next run of the same program (which
  // sets the same registers NULL again before it fills them): an empty set
  // reads and tests as no set does.
  if (!extras_) return;
  for (auto& [reg, set] : extras_->rowsets)
    if (reg >= first && reg <= last) set->clear();
}

BloomFilter& ProgramState::get_or_create_bloom_filter(size_t cursor_id) {
  auto& f = extras().bloom_filters[cursor_id];
  if (!f) f = std::make_unique<BloomFilter>(BloomFilter::with_capacity(1024, 0.01));
  return *f;
}

namespace {

// At most a few buffers of each kind are kept, only heap ones (a short
// text lives inside its string) and only small ones: a statement that
// once read a large value does not hold its memory while it waits.
constexpr size_t kMaxSpares = 16;
constexpr size_t kMaxSpareBytes = 4096;

// A register that ends a run holding neither NULL nor a number: NULL
// afterwards, its heap buffer kept among the spares for the next run
// when it is worth keeping.
[[gnu::always_inline]] inline void release_register(Register& r,
                                                    std::unique_ptr<ProgramState::SpareBuffers>& spares) {
  constexpr size_t kInlineText = std::string().capacity();
  // The list the buffer goes to, made with the first one kept.
  auto kept = [&spares]() -> ProgramState::SpareBuffers& {
    if (!spares) spares = std::make_unique<ProgramState::SpareBuffers>();
    return *spares;
  };
  if (r.is_record()) {
    ImmutableRecord& rec = r.record_mut();
    if (rec.capacity() != 0 && rec.capacity() <= kMaxSpareBytes && (!spares || spares->records.size() < kMaxSpares)) {
      rec.invalidate();  // a record showing a page's bytes lets go of them; its own buffer stays
      kept().records.push_back(std::move(rec));
    }
  } else if (Value* v = r.value_if_mut(); v && v->is_text() && (!spares || spares->texts.size() < kMaxSpares)) {
    if (auto* str = std::get_if<std::string>(&v->as_text_mut().value);
        str && str->capacity() > kInlineText && str->capacity() <= kMaxSpareBytes) {
      auto& texts = kept().texts;
      texts.push_back(std::move(*str));
      texts.back().clear();
    }
  } else if (v && v->is_blob() && (!spares || spares->blobs.size() < kMaxSpares)) {
    if (Value::Blob& b = v->as_blob_mut(); b.capacity() != 0 && b.capacity() <= kMaxSpareBytes) {
      auto& blobs = kept().blobs;
      blobs.push_back(std::move(b));
      blobs.back().clear();
    }
  }
  r.set_null();
}

// Gives the parked B-tree cursor of `slot` to the spares, its ticket kept
// in the slot's place. A cursor of the last run this slot did not take
// back (it did not fit) is closed, as any other that does not fit.
void give_to_spares(std::optional<Cursor>& slot, uint64_t& ticket, storage::BTreeCursorSpares& spares) {
  if (ticket) [[unlikely]] spares.drop(ticket);
  ticket = spares.give(slot->release_btree());
  slot.reset();
}

}  // namespace

void ProgramState::release_other_register(Register& r, bool same_program) {
  if (same_program && r.is_record() && r.record().capacity() <= kMaxSpareBytes) {
    r.record_mut().invalidate();
    return;
  }
  release_register(r, spare_buffers);
}

bool ProgramState::park_slot(size_t i, const storage::Pager* pager) {
  std::optional<Cursor>& slot = cursors[i];
  storage::BTreeCursor* c = slot->btree_if();
  if (!c) [[unlikely]] {
    // A store cursor on the main database is parked as well: a transaction
    // in the multi-version mode opens it on every run.
    mvcc::cursor::MvccLazyCursor* m = slot->mvcc_if();
    if (!m || i >= parked_cursors.size() || m->get_pager().get() != pager || !m->park()) return false;
    parked_cursors[i] = std::move(slot);
    slot.reset();
    return true;
  }
  if (!cursor_spares || i >= parked_spares.size() || c->get_pager().get() != pager ||
      (!ephemeral_files.empty() && ephemeral_files.contains(i)) || !c->park()) {
    return false;
  }
  give_to_spares(slot, parked_spares[i], *cursor_spares);
  return true;
}

void ProgramState::park_cursors(const storage::Pager* pager) {
  for (size_t i = 0; i < cursors.size(); ++i) {
    if (cursors[i] && !park_slot(i, pager)) cursors[i].reset();
  }
}

void ProgramState::park_finished_cursors(const storage::Pager* pager) {
  // Every run of a statement ends here, with a B-tree cursor over the main
  // database in most slots: those are parked in the loop, each cursor
  // given to the connection's spares and its ticket kept in the slot's
  // place, and only the other kinds take park_slot's call.
  const bool no_files = ephemeral_files.empty();
  storage::BTreeCursorSpares* const spares = cursor_spares;
  for (size_t i = 0; i < cursors.size(); ++i) {
    std::optional<Cursor>& slot = cursors[i];
    if (!slot) continue;
    storage::BTreeCursor* c = slot->btree_if();
    if (c && no_files && spares && c->get_pager().get() == pager) [[likely]] {
      if (c->park()) give_to_spares(slot, parked_spares[i], *spares);
      continue;
    }
    (void)park_slot(i, pager);
  }
}

void ProgramState::reset(std::optional<size_t> max_registers, std::optional<size_t> max_cursors,
                         const storage::Pager* park_pager) {
  io_completions.reset();
  pc = 0;
  if (max_cursors) {
    for (std::optional<Cursor>& c : parked_cursors) c.reset();
    drop_spares();
    park_pager = nullptr;
  } else if (park_pager) {
    // Mostly empty already: the run's end parked what it could.
    for (size_t i = 0; i < cursors.size(); ++i)
      if (cursors[i] && !park_slot(i, park_pager)) cursors[i].reset();
  }
  if (max_cursors || max_registers)
    build_slots(max_registers.value_or(registers.size()), max_cursors.value_or(cursors.size()));
  result_row.reset();
  // Parking emptied every slot already.
  if (!park_pager)
    for (auto& c : cursors) c.reset();
  // Clearing an empty hash map still wipes its buckets: a statement run
  // once per row mostly has none of these.
  if (!ephemeral_files.empty()) ephemeral_files.clear();
  seek_state = OpSeekState{};
  // Most registers end a run NULL (or never written) or holding a
  // number: neither has a buffer kept for the next run, and a number is
  // dropped where it lies. Only the rest (texts, blobs, records, aggregate
  // states) take the call that keeps or frees their buffers.
  //
  // A record register of the same program keeps its record where it is,
  // emptied: the builder gives every register one purpose, so the next run
  // builds that register's record again (into the buffer it finds) before
  // anything reads it, and a read of it before then fails as a read of an
  // emptied record does instead of finding an old row.
  const bool same_program = !max_registers;
  // The rest out of line, so that the loop over the plain ones stays a few
  // instructions a register.
  for (Register *r = registers.begin(), *end = registers.end(); r != end; ++r)
    if (!r->clear_if_plain()) [[unlikely]]
      release_other_register(*r, same_program);
  // Sequence and SequenceTest count per execution. Few programs use them:
  // a test of each is cheaper than the call that cleared them all.
  last_compare = kNoCompare;
  for (uint64_t& n : cursor_sequences)
    if (n) n = 0;
  for (auto& d : deferred_seeks) d.reset();
  if (run_marks_) {
    run_marks_->ended_coroutines.clear();
    run_marks_->once_done.clear();
  }
  view_mark.reset();
  execution_state = ProgramExecutionState::Idle;
  deadline.reset();
  current_collation.reset();
  active_op_state.clear();
  commit_state = CommitState::Ready;
  mv_commit.reset();
  tx_role = StatementTxRole::None;
  fk_deferred_at_start = 0;
  fk_statement_violations = 0;
  uses_subjournal = false;
  uses_mv_savepoint = false;
  is_active_writer = false;
  statement_open = false;
  // A reset has the statement to itself, and whoever reads the counters
  // from another thread does so under the statement's lock: a plain store,
  // not the full fence of a sequentially consistent one, which stalled
  // every reset.
  change_count.store(0, std::memory_order_relaxed);
  total_change_count.store(0, std::memory_order_relaxed);
  lent_texts = false;
  if (extras_) [[unlikely]] {
    // A new program starts from none of it.
    if (same_program) {
      extras_->reset(park_pager != nullptr, park_pager);
    } else {
      // Save the hash counters, which outlive the program as the
      // statement's do.
      const HashMetrics hash = extras_->hash_metrics;
      extras_.reset();
      if (hash != HashMetrics{}) extras().hash_metrics = hash;
    }
  }
}

NestedStatement::NestedStatement(std::shared_ptr<const PreparedProgram> p, std::shared_ptr<Connection> c)
    : program(p, std::move(c)),
      state(std::make_unique<ProgramState>(p->max_registers, p->cursor_ref.size(),
                                           program.connection ? &program.connection->cursor_spares() : nullptr)) {}

ProgramExtras::ProgramExtras() = default;
ProgramExtras::~ProgramExtras() = default;

void ProgramExtras::reset(bool same_program, const storage::Pager* park_pager) {
  if (!bloom_filters.empty()) bloom_filters.clear();
  // Row sets stay, emptied, when the same program runs next (see clear_rowsets).
  for (auto& [reg, set] : rowsets) set->clear();
  view_feeds.clear();
  if (json_cache_) json_cache_->reset();
  seq_inner_tx.reset();
  seq_commit.reset();
  seq_commit_retries = 0;
  pending_cdc_info.reset();
  attached_savepoint_pagers.clear();
  if (cleared_parameters.capacity() != 0) clear_bound_list(cleared_parameters);
  pending_halt_error.reset();
  // Only an EXPLAIN listing fills it; a fresh one costs an allocation.
  if (explain_) {
    std::unique_lock g(explain_->mu);
    explain_->state = ExplainState{};
  }
  trace_snapshot.reset();
  if (!hash_tables.empty()) hash_tables.clear();
  distinct_key_buffer.clear();
  // The next run of the same program runs the same subprograms: each keeps
  // its statement, reset here as this one is (its cursors parked beside
  // ours), instead of building it and opening its cursors again. A run of
  // a nested statement left unfinished has an empty entry.
  if (!subprogram_statements.empty()) {
    if (same_program) {
      for (auto& entry : subprogram_statements)
        if (entry.second) entry.second->state->reset(std::nullopt, std::nullopt, park_pager);
    } else {
      subprogram_statements.clear();
    }
  }
}

storage::BTreeCursor* ProgramState::parked_btree(size_t id) const {
  if (id >= parked_spares.size() || !parked_spares[id] || !cursor_spares) return nullptr;
  return cursor_spares->peek(parked_spares[id]);
}

bool ProgramState::take_parked(size_t id, const storage::Pager* pager, int64_t root, size_t usable_space) {
  if (id >= parked_spares.size() || !parked_spares[id] || !cursor_spares) return false;
  const uint64_t ticket = parked_spares[id];
  storage::BTreeCursor* c = cursor_spares->peek(ticket);
  // A ticket whose cursor another statement took stays: it names nothing
  // (serials are never given twice), and it tells the open that follows
  // that this slot ran before (see open_btree_slot).
  if (!c) return false;
  parked_spares[id] = 0;
  if (c->get_pager().get() != pager || c->root_page() != root || c->usable_space() != usable_space) {
    cursor_spares->drop(ticket);
    return false;
  }
  cursor_spares->remove(ticket);
  c->register_with_pager();
  cursors[id] = Cursor::of_spare_btree(c);
  return true;
}

void ProgramState::bind_at(size_t index, BoundValue&& v) {
  if (index == 0) return;
  // Past the room (a state whose statement did not say it) the list grows
  // as a vector does.
  if (parameters.capacity() < index && index <= parameter_room) parameters.reserve(parameter_room);
  // A reset empties the list and the binds come in order: each one
  // appends, without a NULL made to be overwritten.
  if (parameters.size() == index - 1) {
    parameters.push_back(std::move(v));
    return;
  }
  if (parameters.size() < index) parameters.resize(index);
  parameters[index - 1] = std::move(v);
}


Result<bool> ProgramState::can_autocommit_now(const Connection& conn) const {
  if (commit_state != CommitState::Ready) return true;
  if (tx_role != StatementTxRole::Autocommit) return false;
  const int32_t writers = conn.n_active_writes.load(std::memory_order_acquire);
  if (writers != 0 && writers != 1) {
    return Err(TolveError::internal(fmt::format("n_active_writes must be 0 or 1, got {}", writers)));
  }
  if (is_active_writer && writers != 1) {
    return Err(TolveError::internal("active writer state without an active writer count"));
  }
  if (conn.has_mvcc.load(std::memory_order_acquire) && conn.n_active_statements.load() != 1) return false;
  return writers == 0 || is_active_writer;
}

}  // namespace quarn_core::vdbe
