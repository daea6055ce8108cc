// The statement's undo scope inside an explicit transaction: a savepoint on
// the sub-journal of each pager the statement writes, released when the
// statement ends well and rolled back when it fails, so that one failed
// statement does not take the transaction with it.
#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

namespace {

Result<void> drop_value(Result<bool> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// The version store of the main database and the connection's transaction
// in it, when the connection runs in the multi-version mode. The store the
// connection answered holds the versions (without a count for main's).
struct MainMvTx {
  std::shared_ptr<mvcc::MvStore> store;
  mvcc::database::MvStore* versions = nullptr;
  uint64_t id = 0;
};
std::optional<MainMvTx> main_mv_tx(const Connection& conn) {
  if (!conn.has_mvcc.load(std::memory_order_acquire)) return std::nullopt;
  if (conn.is_mvcc_bootstrap_connection.load(std::memory_order_acquire)) return std::nullopt;
  auto store = conn.mv_store_for_db(Connection::kMainDb);
  mvcc::database::MvStore* versions = store ? store->versions().get() : nullptr;
  if (!versions) return std::nullopt;
  auto id = conn.get_mv_tx_id_for_db(Connection::kMainDb);
  if (!id) return std::nullopt;
  return MainMvTx{std::move(store), versions, *id};
}

// The store transaction of the attached database whose pager is `pager`,
// when that database runs in the mode: its statement savepoint lives there.
std::optional<MainMvTx> attached_mv_tx(const Connection& conn, const storage::Pager* pager) {
  if (!conn.has_mvcc.load(std::memory_order_acquire)) return std::nullopt;
  if (conn.is_mvcc_bootstrap_connection.load(std::memory_order_acquire)) return std::nullopt;
  for (const auto& [db, p] : conn.non_main_pagers()) {
    if (p.get() != pager || db == Connection::kTempDb) continue;
    auto store = conn.mv_store_for_db(db);
    mvcc::database::MvStore* versions = store ? store->versions().get() : nullptr;
    auto id = conn.get_mv_tx_id_for_db(db);
    if (!versions || !id) return std::nullopt;
    return MainMvTx{std::move(store), versions, *id};
  }
  return std::nullopt;
}

}  // namespace

io::IOStep<io::Unit> ProgramState::begin_statement(Connection& conn, storage::Pager& pager, bool write) {
  if (write && !conn.auto_commit.load(std::memory_order_acquire) && !uses_mv_savepoint) {
    if (auto mv = main_mv_tx(conn)) {
      QTRY_VOID(mv->versions->begin_savepoint(mv->id));
      uses_mv_savepoint = true;
    }
  }
  if (write && !conn.auto_commit.load(std::memory_order_acquire) && !uses_mv_savepoint) {
    // The header is read before anything is opened, so that a re-run after
    // the read starts clean.
    storage::PageRef p1 = QTRY_IO(pager.read_header_page());
    const storage::DatabaseHeader h = storage::HeaderRef(p1).borrow();
    pager.set_cached_schema_cookie(h.schema_cookie());
    QTRY_VOID(pager.open_subjournal(conn.temp_store.load(std::memory_order_relaxed)));
    QTRY_VOID(pager.try_use_subjournal());
    // Recorded as soon as it is claimed: a savepoint that cannot be opened
    // (memory ran out) ends the statement through abort, which gives the
    // sub-journal back; claimed and unrecorded, it would refuse every later
    // statement of the transaction with Busy.
    uses_subjournal = true;
    if (auto r = pager.open_savepoint_with_kind(storage::SavepointKind::statement(), h.database_size(),
                                                conn.deferred_fk_violations.load(std::memory_order_acquire));
        !r) {
      pager.stop_use_subjournal();
      uses_subjournal = false;
      return std::unexpected(std::move(r).error());
    }
  }
  // Inside an explicit transaction a failed statement takes back the view
  // changes it recorded, as its pages are taken back.
  if (write && !conn.auto_commit.load(std::memory_order_acquire)) view_mark = conn.view_tx_states.mark();
  statement_open = true;
  fk_deferred_at_start = conn.deferred_fk_violations.load(std::memory_order_acquire);
  fk_statement_violations = 0;
  return io::io_done();
}

Result<void> ProgramState::end_statement(Connection& conn, storage::Pager& pager, bool rollback) {
  if (is_active_writer) {
    const int32_t previous = conn.n_active_writes.fetch_sub(1);
    is_active_writer = false;
    if (previous != 1) {
      return Err(TolveError::internal(fmt::format("ending a writer with {} active writer(s)", previous)));
    }
  }
  if (!statement_open) return {};
  statement_open = false;
  std::vector<std::shared_ptr<storage::Pager>> attached;
  if (extras_) [[unlikely]] {
    attached = std::move(extras_->attached_savepoint_pagers);
    extras_->attached_savepoint_pagers.clear();
  }
  Result<void> out;
  auto keep_first = [&](Result<void> r) {
    if (!r && out) out = std::move(r);
  };
  if (uses_mv_savepoint) {
    uses_mv_savepoint = false;
    // A transaction already ended (its commit or rollback) has no
    // savepoint left to end.
    if (auto mv = main_mv_tx(conn)) {
      keep_first(rollback ? drop_value(mv->versions->rollback_first_savepoint(mv->id))
                          : mv->versions->release_savepoint(mv->id));
    }
  }
  // Attached databases in the mode end their savepoint in their store
  // transaction; the others on their sub-journal.
  std::vector<std::shared_ptr<storage::Pager>> journaled;
  journaled.reserve(attached.size());
  for (auto& p : attached) {
    if (auto mv = attached_mv_tx(conn, p.get())) {
      keep_first(rollback ? drop_value(mv->versions->rollback_first_savepoint(mv->id))
                          : mv->versions->release_savepoint(mv->id));
    } else {
      journaled.push_back(std::move(p));
    }
  }
  attached = std::move(journaled);
  if (!rollback) {
    if (uses_subjournal) keep_first(pager.release_savepoint());
    for (auto& p : attached)
      if (out) keep_first(p->release_savepoint());
  } else {
    if (uses_subjournal) keep_first(drop_value(pager.rollback_to_newest_savepoint()));
    if (out) {
      for (auto& p : attached) keep_first(drop_value(p->rollback_to_newest_savepoint()));
    }
    conn.deferred_fk_violations.store(fk_deferred_at_start, std::memory_order_release);
    if (view_mark) conn.view_tx_states.rollback_to(*view_mark);
  }
  view_mark.reset();
  if (uses_subjournal) {
    pager.stop_use_subjournal();
    uses_subjournal = false;
  }
  for (auto& p : attached) p->stop_use_subjournal();
  return out;
}

}  // namespace quarn_core::vdbe
