// The connection's side of the multi-version mode: which of its databases
// have a store, and the store transaction it holds on each.
#include <map>
#include <mutex>
#include <new>

#include "quarn_common/thread_slot.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/mvcc/mv_store.h"

namespace quarn_core {

std::shared_ptr<mvcc::MvStore> Connection::mv_store_for_db(size_t db) const {
  if (db == kTempDb) return nullptr;
  // The main database without a counted copy: every connection's thread
  // asks this several times per transaction, and the copies of one
  // shared count make those threads wait on each other.
  if (db == kMainDb) {
    if (!db_) return nullptr;
    if (db_->mv_store_generation() == main_store_generation_.load(std::memory_order_acquire)) {
      return std::shared_ptr<mvcc::MvStore>(std::shared_ptr<void>(), main_store_.load(std::memory_order_relaxed));
    }
    return main_store_refresh();
  }
  const std::shared_ptr<Database> source = get_source_database(db);
  return source ? source->mv_store() : nullptr;
}

std::shared_ptr<mvcc::MvStore> Connection::main_store_refresh() const {
  std::lock_guard g(main_stores_mu_);
  // The generation before the store: the store read is then at least as
  // new as the generation noted, and a later exchange moves it on again.
  const uint64_t generation = db_->mv_store_generation();
  std::shared_ptr<mvcc::MvStore> store = db_->mv_store();
  if (store && (main_stores_held_.empty() || main_stores_held_.back() != store)) {
    try {
      main_stores_held_.push_back(store);
    } catch (const std::bad_alloc&) {
      // Not cached: the counted copy serves this call, the next one tries
      // again.
      return store;
    }
  }
  main_store_.store(store.get(), std::memory_order_relaxed);
  main_store_generation_.store(generation, std::memory_order_release);
  return store;
}

namespace {

uint64_t pack_main_tx(const std::optional<Connection::MvTx>& tx) {
  if (!tx) return 0;
  if (tx->id == 0 || tx->id >= (uint64_t{1} << 56)) return Connection::kMainTxInMap;
  return tx->id << 8 | tx->mode;
}

}  // namespace

std::optional<Connection::MvTx> Connection::mv_tx_in_map(size_t db) const {
  if (!any_mv_tx_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock g(mv_txs_mu_);
  auto it = mv_txs_.find(db);
  if (it == mv_txs_.end()) return std::nullopt;
  return it->second;
}

namespace {

using MvTxNode = std::map<size_t, Connection::MvTx>::node_type;

// The map node of the thread's last unbound transaction, kept for its next
// one: binding a transaction then allocates nothing.
MvTxNode* spare_node() { return quarn_common::thread_slot<MvTxNode>(); }

}  // namespace

void Connection::set_mv_tx_for_db(size_t db, std::optional<MvTx> tx) {
  // Main's binding lives in its word alone unless its id does not fit
  // there: no lock and no map node. A connection binds main from one
  // thread at a time (the one running its statement).
  if (db == kMainDb) {
    const uint64_t packed = pack_main_tx(tx);
    if (packed != kMainTxInMap && main_mv_tx_.load(std::memory_order_acquire) != kMainTxInMap) {
      main_mv_tx_.store(packed, std::memory_order_release);
      return;
    }
  }
  std::unique_lock g(mv_txs_mu_);
  MvTxNode* spare = spare_node();
  if (tx) {
    auto it = mv_txs_.find(db);
    if (it != mv_txs_.end()) {
      it->second = *tx;
    } else if (spare && !spare->empty()) {
      spare->key() = db;
      spare->mapped() = *tx;
      mv_txs_.insert(std::move(*spare));
    } else {
      mv_txs_[db] = *tx;
    }
  } else if (spare && spare->empty()) {
    *spare = mv_txs_.extract(db);
  } else {
    mv_txs_.erase(db);
  }
  if (db == kMainDb) {
    // Leaving the map: a binding that fits goes back to the word.
    const uint64_t packed = pack_main_tx(tx);
    if (packed != kMainTxInMap) mv_txs_.erase(kMainDb);
    main_mv_tx_.store(packed, std::memory_order_release);
  }
  any_mv_tx_.store(!mv_txs_.empty(), std::memory_order_release);
}

void Connection::rollback_mv_txs() {
  if (!has_any_mv_tx()) return;
  std::map<size_t, MvTx> held;
  uint64_t main = 0;
  {
    std::unique_lock g(mv_txs_mu_);
    held.swap(mv_txs_);
    main = main_mv_tx_.exchange(0, std::memory_order_acq_rel);
    any_mv_tx_.store(false, std::memory_order_release);
  }
  // Main first, as the map's order would have it.
  if (main != 0 && main != kMainTxInMap) {
    if (auto store = mv_store_for_db(kMainDb)) store->rollback_tx(main >> 8, *this);
  }
  for (const auto& [db, tx] : held) {
    if (auto store = mv_store_for_db(db)) store->rollback_tx(tx.id, *this);
  }
}

}  // namespace quarn_core
