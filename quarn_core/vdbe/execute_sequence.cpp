// Sequences: AddSequence and DropSequence change the catalog,
// SequenceComputeNext is the counter's arithmetic over the watermark row the
// program read, SetSequenceCurrval records currval.
//
// With a multi-version store on the database, a value handed out must
// outlive a rollback of the statement and not collide with another
// connection's: the backing-table update runs in an inner transaction of
// its own (SequenceBeginInnerTx), committed apart from the statement's
// (SequenceCommitInnerTx, which starts the update over after a conflict and
// gives up as busy after 100), and the store learns of the allocation
// (SequenceRegisterAllocation, SequenceTrackAllocation). Without a store
// the update belongs to the statement's own transaction and these four say
// so and do nothing more.
#include <fmt/format.h>

#include "quarn_core/coding.h"
#include "quarn_core/connection.h"
#include "quarn_core/connection_mv_commit.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;
using MvTx = Connection::MvTx;

// The saved form's mode byte of a TransactionMode (0 Read, 1 Write,
// 2 Concurrent; None is kept as Read), and back.
uint8_t saved_mode(uint8_t mode) {
  switch (static_cast<TransactionMode>(mode)) {
    case TransactionMode::Write: return 1;
    case TransactionMode::Concurrent: return 2;
    default: return 0;
  }
}
uint8_t mode_of_saved(uint8_t b) {
  return static_cast<uint8_t>(b == 1 ? TransactionMode::Write : b == 2 ? TransactionMode::Concurrent : TransactionMode::Read);
}

// The text in a register, or `error` (of the instruction's kind for it).
Result<std::string> text_reg(ProgramState& s, size_t reg, TolveError error) {
  const Register* r = QTRY(s.reg(reg));
  if (!r->is_value() || !r->value().is_text()) return Err(std::move(error));
  return std::string(r->value().as_text().as_str());
}

Result<int64_t> integer_reg(ProgramState& s, size_t reg, TolveError error) {
  const Register* r = QTRY(s.reg(reg));
  if (!r->is_value() || !r->value().is_integer()) return Err(std::move(error));
  return r->value().as_integer();
}

bool nonzero_integer(ProgramState& s, size_t reg) {
  auto r = s.reg(reg);
  return r && (*r)->is_value() && (*r)->value().is_integer() && (*r)->value().as_integer() != 0;
}

// A name as written in the call: the part after its last '.'.
std::string unqualified(std::string name) {
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  return name;
}

Result<std::shared_ptr<const schema::Sequence>> sequence_named(const Connection& conn, size_t db,
                                                               const std::string& name) {
  auto catalog = conn.schema_of(db);
  auto seq = catalog ? catalog->get_sequence(name) : nullptr;
  if (!seq) return Err(TolveError::parse(fmt::format("sequence \"{}\" does not exist", name)));
  return seq;
}

// The outer transaction as the saved-outer register keeps it: nothing, or
// its id (64 bits, little-endian) and its mode byte.
Value save_outer(const std::optional<MvTx>& tx) {
  if (!tx) return Value::blob(Value::Blob{});
  Value::Blob b(9);
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(tx->id >> (8 * i));
  b[8] = saved_mode(tx->mode);
  return Value::blob(std::move(b));
}

Result<std::optional<MvTx>> load_outer(std::span<const uint8_t> b) {
  if (b.empty()) return std::optional<MvTx>();
  if (b.size() != 9) return Err(TolveError::internal("invalid saved outer mv_tx"));
  MvTx tx;
  for (size_t i = 0; i < 8; ++i) tx.id |= static_cast<uint64_t>(b[i]) << (8 * i);
  if (b[8] > 2) return Err(TolveError::internal("invalid mode tag in saved outer mv_tx"));
  tx.mode = mode_of_saved(b[8]);
  return std::optional<MvTx>(tx);
}

bool is_conflict(const TolveError& e) {
  return e.is(K::BusySnapshot) || e.is(K::Conflict) || e.is(K::WriteWriteConflict);
}

// Past this many conflicts in one execution the statement gives up.
constexpr uint32_t kMaxInnerTxRetries = 100;

Result<InsnStep> op_add_sequence(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::AddSequence>(in));
  auto seq = QTRY(schema::Sequence::new_(i->name, i->start, i->increment, i->min_value, i->max_value, i->cycle));
  auto shared = std::make_shared<const schema::Sequence>(std::move(seq));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    c.add_sequence(shared);
    return {};
  }));
  return advance(s);
}

Result<InsnStep> op_drop_sequence(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DropSequence>(in));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    c.remove_sequence(i->seq_name);
    return {};
  }));
  p.connection->sequence_currvals.clear(i->seq_name);
  return advance(s);
}

Result<InsnStep> op_sequence_begin_inner_tx(const Program& p, ProgramState& s, const Insn& in, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::SequenceBeginInnerTx>(in));
  Connection& conn = *p.connection;
  const auto store = conn.mv_store_for_db(i->db);
  const auto outer = store ? conn.get_mv_tx_for_db(i->db) : std::nullopt;
  // The statement's own exclusive transaction needs no inner one.
  if (!store || (outer && store->exclusive_tx() == outer->id)) {
    QTRY(s.reg(i->path_kind_reg))->set_integer(0);
    QTRY(s.reg(i->saved_outer_reg))->set_value(Value::blob(Value::Blob{}));
    return advance(s);
  }
  Register* path = QTRY(s.reg(i->path_kind_reg));
  Register* saved = QTRY(s.reg(i->saved_outer_reg));
  const auto pager_ref = pager ? pager : conn.pager();
  if (!pager_ref) return Err(TolveError::internal("SequenceBeginInnerTx: no pager"));
  const uint64_t inner = QTRY(store->begin_tx(*pager_ref));
  conn.set_mv_tx_for_db(i->db, MvTx{inner, static_cast<uint8_t>(TransactionMode::Concurrent)});
  saved->set_value(save_outer(outer));
  path->set_integer(1);
  s.extras().seq_inner_tx = SeqInnerTx{.db = i->db,
                              .inner_tx_id = inner,
                              .outer_tx_id = outer ? outer->id : 0,
                              .outer_mode = outer ? saved_mode(outer->mode) : SeqInnerTx::kNoOuter};
  return advance(s);
}

// The inner transaction is over, committed or not: the outer one is the
// connection's transaction again.
void end_inner_tx(Connection& conn, ProgramState& s, size_t db, const std::optional<MvTx>& outer) {
  ProgramExtras& x = s.extras();
  x.seq_commit.reset();
  x.seq_inner_tx.reset();
  conn.set_mv_tx_for_db(db, outer);
}

// The inner transaction failed to commit: it is rolled back and ended.
void abandon_inner_tx(Connection& conn, mvcc::MvStore& store, ProgramState& s, size_t db, const std::optional<MvTx>& outer) {
  if (const auto current = conn.get_mv_tx_for_db(db); current && store.is_tx_rollbackable(current->id)) {
    store.rollback_tx(current->id, conn);
  }
  end_inner_tx(conn, s, db, outer);
}

Result<InsnStep> op_sequence_commit_inner_tx(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SequenceCommitInnerTx>(in));
  Connection& conn = *p.connection;
  const int64_t path = QTRY(integer_reg(
      s, i->path_kind_reg, TolveError::internal("SequenceCommitInnerTx: path_kind_reg must be integer")));
  Register* status = QTRY(s.reg(i->status_reg));
  if (path == 0) {
    status->set_integer(0);
    return advance(s);
  }
  const auto store = conn.mv_store_for_db(i->db);
  if (!store) return Err(TolveError::internal("SequenceCommitInnerTx: no MV store for db but path was Wrapped"));
  const Register* saved = QTRY(s.reg(i->saved_outer_reg));
  if (!saved->is_value() || !saved->value().is_blob()) {
    return Err(TolveError::internal("SequenceCommitInnerTx: saved_outer_reg must be blob"));
  }
  const auto outer = QTRY(load_outer(saved->value().as_blob()));
  ProgramExtras& x = s.extras();
  if (!x.seq_commit) {
    const auto inner = conn.get_mv_tx_for_db(i->db);
    if (!inner) return Err(TolveError::internal("SequenceCommitInnerTx: connection has no mv_tx but path was Wrapped"));
    // A store that keeps versions commits as a statement's transaction
    // does (its log record, its publication); another answers itself.
    auto commit = store->versions() ? begin_mv_commit(p.connection, i->db) : store->commit_tx(inner->id, conn);
    if (!commit) {
      abandon_inner_tx(conn, *store, s, i->db, outer);
      return std::unexpected(std::move(commit).error());
    }
    x.seq_commit = std::move(*commit);
  }
  for (;;) {
    auto step = x.seq_commit->step();
    if (!step) {
      TolveError e = std::move(step).error();
      abandon_inner_tx(conn, *store, s, i->db, outer);
      if (!is_conflict(e)) return Err(std::move(e));
      conn.mv_conflicts.fetch_add(1, std::memory_order_relaxed);
      if (x.seq_commit_retries < UINT32_MAX) ++x.seq_commit_retries;
      if (x.seq_commit_retries > kMaxInnerTxRetries) {
        x.seq_commit_retries = 0;
        return Err(TolveError::busy());
      }
      // The program starts the allocation over in a new inner transaction.
      status->set_integer(1);
      return advance(s);
    }
    if (step->is_io()) return InsnStep::io(s, std::move(step->completions().single));
    if (step->value()) break;
  }
  end_inner_tx(conn, s, i->db, outer);
  x.seq_commit_retries = 0;
  status->set_integer(0);
  return advance(s);
}

// The store's watermark of the sequence, and the allocation on the
// connection's transaction when it can still be rolled back.
Result<InsnStep> op_sequence_track_allocation(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SequenceTrackAllocation>(in));
  const std::string name = util::normalize_ident(unqualified(QTRY(text_reg(
      s, i->seq_name_reg, TolveError::parse("SequenceTrackAllocation: seq_name_reg must be text")))));
  const int64_t v = QTRY(integer_reg(s, i->value_reg,
                                     TolveError::internal("SequenceTrackAllocation: value_reg must be integer")));
  Connection& conn = *p.connection;
  const auto store = conn.mv_store_for_db(i->db);
  if (!store) return advance(s);
  const auto seq = QTRY(sequence_named(conn, i->db, name));
  int64_t watermark = v;
  if (int64_t next = 0; seq->increment > 0 && !seq->cycle && !__builtin_add_overflow(v, seq->increment, &next)) {
    watermark = next;
  }
  store->set_sequence_watermark(name, watermark);
  if (const auto tx = conn.get_mv_tx_for_db(i->db); tx && store->is_tx_rollbackable(tx->id)) {
    QTRY_VOID(store->register_sequence_allocation(tx->id, name, v));
  }
  return advance(s);
}

// The allocation, on the outer transaction an inner one was begun over.
Result<InsnStep> op_sequence_register_allocation(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SequenceRegisterAllocation>(in));
  const Register* saved = QTRY(s.reg(i->saved_outer_reg));
  if (!saved->is_value() || !saved->value().is_blob() || saved->value().as_blob().empty()) return advance(s);
  const auto outer = QTRY(load_outer(saved->value().as_blob()));
  const std::string name = util::normalize_ident(unqualified(QTRY(text_reg(
      s, i->seq_name_reg, TolveError::parse("SequenceRegisterAllocation: seq_name_reg must be text")))));
  const int64_t v = QTRY(integer_reg(s, i->value_reg,
                                     TolveError::internal("SequenceRegisterAllocation: value_reg must be integer")));
  const auto store = p.connection->mv_store_for_db(i->db);
  if (store && outer && store->is_tx_rollbackable(outer->id)) {
    QTRY_VOID(store->register_sequence_allocation(outer->id, name, v));
  }
  return advance(s);
}

// The next value after the watermark (value, is_called), or start when the
// backing table is empty; past the bounds a cycling sequence starts over,
// another one is full.
Result<InsnStep> op_sequence_compute_next(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SequenceComputeNext>(in));
  const std::string name = unqualified(QTRY(text_reg(
      s, i->seq_name_reg, TolveError::parse("SequenceComputeNext: seq_name_reg must be text"))));
  const auto seq = QTRY(sequence_named(*p.connection, i->db, name));
  int64_t out = seq->start;
  if (!nonzero_integer(s, i->was_empty_reg)) {
    const int64_t value = QTRY(integer_reg(s, i->in_value_reg,
                                           TolveError::internal("SequenceComputeNext: in_value_reg must be integer")));
    out = value;
    if (nonzero_integer(s, i->in_is_called_reg)) {
      int64_t next = 0;
      const bool overflow = __builtin_add_overflow(value, seq->increment, &next);
      const bool ascending = seq->increment > 0;
      if (seq->increment != 0 && (overflow || (ascending ? next > seq->max_value : next < seq->min_value))) {
        if (!seq->cycle) {
          const bool autoincrement = name.starts_with("__quarn_internal_autoincrement_");
          return Err(TolveError(K::DatabaseFull, autoincrement
                                                     ? std::string("database or disk is full")
                                                     : fmt::format("nextval: reached {} value of sequence \"{}\"",
                                                                   ascending ? "maximum" : "minimum", name)));
        }
        next = ascending ? seq->min_value : seq->max_value;
      }
      out = next;
    }
  }
  QTRY(s.reg(i->out_value_reg))->set_integer(out);
  return advance(s);
}

Result<InsnStep> op_set_sequence_currval(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SetSequenceCurrval>(in));
  const std::string name = unqualified(QTRY(text_reg(
      s, i->seq_name_reg, TolveError::parse("SetSequenceCurrval: seq_name_reg must be text"))));
  const int64_t v = QTRY(integer_reg(s, i->value_reg,
                                     TolveError::internal("SetSequenceCurrval: value_reg must be integer")));
  p.connection->sequence_currvals.set(name, v);
  return advance(s);
}

}  // namespace

void ProgramState::abandon_seq_inner_tx(Connection& conn) {
  if (!extras_) return;
  extras_->seq_commit.reset();
  if (!extras_->seq_inner_tx) return;
  const SeqInnerTx pending = *extras_->seq_inner_tx;
  extras_->seq_inner_tx.reset();
  const auto store = conn.mv_store_for_db(pending.db);
  if (!store) return;
  if (store->is_tx_rollbackable(pending.inner_tx_id)) store->rollback_tx(pending.inner_tx_id, conn);
  std::optional<Connection::MvTx> outer;
  if (pending.outer_mode <= 2) outer = Connection::MvTx{pending.outer_tx_id, mode_of_saved(pending.outer_mode)};
  conn.set_mv_tx_for_db(pending.db, outer);
  if (outer) {
    if (auto r = store->rollback_first_savepoint(outer->id); !r) {
      QERROR("Failed to rollback outer-tx savepoint after sequence inner-tx aborted: {}", r.error().to_string());
    }
  }
}

void register_sequence_handlers(HandlerTable& t) {
  t.set<insn::AddSequence>(op_add_sequence);
  t.set<insn::DropSequence>(op_drop_sequence);
  t.set<insn::SequenceBeginInnerTx>(op_sequence_begin_inner_tx);
  t.set<insn::SequenceCommitInnerTx>(op_sequence_commit_inner_tx);
  t.set<insn::SequenceRegisterAllocation>(op_sequence_register_allocation);
  t.set<insn::SequenceTrackAllocation>(op_sequence_track_allocation);
  t.set<insn::SequenceComputeNext>(op_sequence_compute_next);
  t.set<insn::SetSequenceCurrval>(op_set_sequence_currval);
}

}  // namespace quarn_core::vdbe
