#pragma once
// One live transaction of the version store, the maps that hold
// transactions and their final states, and the logical clock.
//
// A Transaction is shared by every thread that reads the txs map: its ids and
// begin timestamp never change; everything that does is an atomic or sits
// under the mutex or lock named beside it. Lock order: the write set's mutex
// before a version chain's lock.
//
// The write set has one writer: the thread of the transaction's connection,
// which runs its statements, its commit and its rollback, one at a time. That
// thread changes the set under write_set_mutex and reads it without the
// mutex (no change can race its own reads); any other thread reads it under
// the mutex. So a commit, which reads the set in five of its states, takes
// the mutex in none of them. The savepoint stack has the same one writer:
// that thread sees an empty stack without its lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn_core/mvcc/database/chain_lock.h"
#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/mvcc/database/rowid_allocator.h"
#include "quarn_core/mvcc/database/savepoint.h"
#include "quarn_core/mvcc/database/tx_state.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/skiplist/map.h"

namespace quarn_core::mvcc::database {

// Every chain a transaction wrote, each once, in first-write order.
struct WriteSet {
  // A short write set (most transactions touch a few rows) is searched in
  // place; from this length on, `seen` indexes it.
  static constexpr size_t kIndexedFrom = 16;
  std::vector<std::pair<RowID, SharedVersionChain>> chains;
  // None (or empty), or exactly the chains of `chains`. Behind a pointer:
  // a finished transaction's record waits for the epochs after its
  // removal, a few dozen of them per writing thread at any time, and the
  // set's own fifty-six bytes sat in each although almost none grows one.
  std::unique_ptr<std::unordered_set<const VersionChain*>> seen;
};
// Empties a finished transaction's write set (under its mutex) and keeps
// its room for the thread's next transaction.
void give_back_write_set(WriteSet& ws);

// The transaction's locks are the chains' one-word lock (held for a few
// loads and stores, never across I/O): the platform's mutexes took 176 of
// the record's bytes, and every writing thread has a few dozen finished
// records waiting for the epochs after their removal.
using TxLock = ChainLock;

class Transaction {
 public:
  // The header by reference: a begin builds the record under the clock,
  // and a copy into a parameter first would be a second one there.
  Transaction(uint64_t tx_id, uint64_t begin_ts, WalPos begin_wal_pos, uint64_t begin_schema_generation,
              const HeaderBytes& header)
      : header(header),
        begin_wal_pos(begin_wal_pos),
        tx_id(tx_id),
        begin_ts(begin_ts),
        begin_schema_generation(begin_schema_generation) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Adds a chain to the write set unless it is there; OutOfMemory when the
  // set cannot grow.
  Result<void> record_write(const RowID& id, const SharedVersionChain& chain) const;
  // The write set and, when there is one, the innermost savepoint's
  // written chains (there each call counts, repeats too). The savepoint
  // lock is given back before the write set's mutex is taken.
  Result<void> insert_to_write_set(const RowID& id, const SharedVersionChain& chain) const;
  // Records a version created or ended in the innermost savepoint; nothing
  // without one.
  // An update of a table row: insert_to_write_set, then the ended and the
  // created version recorded, under one hold of the savepoint lock.
  Result<void> record_table_update(const RowID& id, const SharedVersionChain& chain, uint64_t ended_version_id,
                                   uint64_t created_version_id) const;
  Result<void> record_created_table_version(const RowID& id, uint64_t version_id) const;
  Result<void> record_deleted_table_version(const RowID& id, uint64_t version_id) const;
  Result<void> record_created_index_version(MVTableId index, const SharedIndexKey& key, uint64_t version_id) const;
  Result<void> record_deleted_index_version(MVTableId index, const SharedIndexKey& key, uint64_t version_id) const;

  // { state: Active, id: 3, begin_ts: 7, write_set: [RowID { .. }, ..] }, with
  // "<locked>" for the write set while its mutex is held.
  std::string text() const;

  mutable TxLock write_set_mutex;
  // Changed under write_set_mutex by the connection's thread only, which
  // reads it without (see above).
  mutable WriteSet write_set;
  // Held exclusively only: nothing reads the stack under a shared hold,
  // and a transaction takes it twice or more per row it changes.
  mutable TxLock savepoint_stack_lock;
  // The innermost savepoint last; under savepoint_stack_lock.
  mutable std::vector<Savepoint> savepoint_stack;
  // Every move of a rowid counter, oldest first; under savepoint_stack_lock.
  mutable std::vector<RowidDraw> rowid_draws;
  mutable TxLock header_lock;
  mutable HeaderBytes header;  // under header_lock
  // All ones in both fields when the pager has no write-ahead log.
  const WalPos begin_wal_pos;
  mutable AtomicTransactionState state;
  const uint64_t tx_id;
  const uint64_t begin_ts;
  // Preparing transactions this one read speculatively, each counted once.
  mutable std::atomic<uint64_t> commit_dep_counter{0};
  mutable TxLock commit_dep_mutex;
  // Transactions that depend on this one; under commit_dep_mutex.
  mutable std::set<uint64_t> commit_dep_set;
  const uint64_t begin_schema_generation;
  mutable std::atomic<bool> header_dirty{false};
  mutable std::atomic<bool> holds_commit_lock{false};
  mutable std::atomic<bool> abort_now{false};
  mutable std::atomic<bool> holds_checkpoint_read_lock{false};
};

using TxMap = skiplist::SkipMap<uint64_t, Transaction>;
using FinalizedTxMap = skiplist::SkipMap<uint64_t, TransactionState>;

// Begin and commit timestamps: one counter under a mutex, so that every
// timestamp handed out is greater than every earlier one, across threads.
class MvccClock {
 public:
  // The current value; the next call gets one more.
  uint64_t get_timestamp() {
    std::lock_guard lock(mutex_);
    return inner_++;
  }
  // Recovery moves the clock past what the log holds.
  void reset(uint64_t value) {
    std::lock_guard lock(mutex_);
    inner_ = value;
  }
  // Runs f(counter) under the clock's mutex: whatever must happen at one
  // instant with taking a timestamp (publishing a new transaction) goes in f.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f(inner_);
  }
  uint64_t peek() const {
    std::lock_guard lock(mutex_);
    return inner_;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t inner_ = 0;
};

}  // namespace quarn_core::mvcc::database
