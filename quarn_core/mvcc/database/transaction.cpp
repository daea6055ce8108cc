/*
 * Tracks what a transaction has written, in one list of distinct version chains for the whole
 * transaction and in separate lists for its innermost savepoint. Row and table writes go to the
 * savepoint first and then to the write set, while the calls that record a single created or
 * deleted version touch the savepoint alone. The two sides have separate locks, and the savepoint
 * lock is released before the write set's is taken. Running out of memory comes back as an error
 * result instead of an exception.
 */
#include "quarn_core/mvcc/database/transaction.h"

#include <new>

#include "quarn_common/thread_slot.h"

namespace quarn_core::mvcc::database {

namespace {

// The room of the thread's last finished write set, for its next one: a
// transaction writes a few rows, and its list would otherwise be asked for
// and freed once per transaction. A larger list is not kept.
constexpr size_t kMaxSpareWrites = 64;
struct SpareWrites {
  std::vector<std::pair<RowID, SharedVersionChain>> chains;
};
// Callers must handle null, which simply means there is no list to reuse.
SpareWrites* spare_writes() { return quarn_common::thread_slot<SpareWrites>(); }

}  // namespace

// Empties the write set but tries to keep its allocation for the thread's next transaction.
// Clearing a vector leaves its capacity, so that capacity decides what is kept.
void give_back_write_set(WriteSet& ws) {
  ws.chains.clear();
  ws.seen.reset();
  SpareWrites* spare = spare_writes();
  // The spare is replaced only by a strictly larger list within the limit: with a spare of 16, a
  // capacity of 32 is kept, but 16 or 128 is not.
  if (!spare || ws.chains.capacity() > kMaxSpareWrites || spare->chains.capacity() >= ws.chains.capacity()) return;
  spare->chains = std::move(ws.chains);
}

// Adds a chain once, judged by its address and not by the row id. Short lists are scanned; from
// kIndexedFrom entries on, a hash set answers instead.
Result<void> Transaction::record_write(const RowID& id, const SharedVersionChain& chain) const {
  std::lock_guard lock(write_set_mutex);
  auto& ws = write_set;
  try {
    if (!ws.seen || ws.seen->empty()) {
      for (const auto& w : ws.chains) {
        if (w.second.get() == chain.get()) return {};
      }
      if (ws.chains.capacity() == 0) {
        // The exchange leaves the spare empty, so two live write sets never share one allocation.
        if (SpareWrites* spare = spare_writes()) ws.chains = std::exchange(spare->chains, {});
      }
      ws.chains.emplace_back(id, chain);
      if (ws.chains.size() >= WriteSet::kIndexedFrom) {
        try {
          if (!ws.seen) ws.seen = std::make_unique<std::unordered_set<const VersionChain*>>();
          for (const auto& w : ws.chains) ws.seen->insert(w.second.get());
        } catch (const std::bad_alloc&) {
          // A half-filled index would miss chains and let duplicates in. Emptying it sends the
          // next call back to the scan, and dropping the new entry leaves the list as it was
          // before the call.
          if (ws.seen) ws.seen->clear();
          ws.chains.pop_back();
          throw;
        }
      }
      return {};
    }
    if (!ws.seen->insert(chain.get()).second) return {};
    try {
      ws.chains.emplace_back(id, chain);
    } catch (const std::bad_alloc&) {
      // The index must match the list; a chain left only in the index would make a retry return
      // early without recording it.
      ws.seen->erase(chain.get());
      throw;
    }
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

namespace {

// Appends to a list of the innermost savepoint; nothing without one.
// Called on the transaction's connection thread, the stack's only writer:
// an empty stack (no savepoint open, as for the rows of a plain statement
// in BEGIN CONCURRENT) is seen without the lock; an append still takes it.
template <class F>
Result<void> with_innermost(TxLock& lock, std::vector<Savepoint>& stack, F&& f) {
  if (stack.empty()) return {};
  std::unique_lock guard(lock);
  try {
    f(stack.back());
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

}  // namespace

Result<void> Transaction::insert_to_write_set(const RowID& id, const SharedVersionChain& chain) const {
  // A savepoint's list takes repeated writes to one chain; only the write set drops duplicates.
  QTRY_VOID(with_innermost(savepoint_stack_lock, savepoint_stack,
                           [&](Savepoint& sp) { sp.written_chains.emplace_back(id, chain); }));
  return record_write(id, chain);
}

Result<void> Transaction::record_table_update(const RowID& id, const SharedVersionChain& chain,
                                              uint64_t ended_version_id, uint64_t created_version_id) const {
  QTRY_VOID(with_innermost(savepoint_stack_lock, savepoint_stack, [&](Savepoint& sp) {
    sp.written_chains.emplace_back(id, chain);
    sp.deleted_table_versions.emplace_back(id, ended_version_id);
    sp.created_table_versions.emplace_back(id, created_version_id);
  }));
  return record_write(id, chain);
}

Result<void> Transaction::record_created_table_version(const RowID& id, uint64_t version_id) const {
  return with_innermost(savepoint_stack_lock, savepoint_stack,
                        [&](Savepoint& sp) { sp.created_table_versions.emplace_back(id, version_id); });
}

Result<void> Transaction::record_deleted_table_version(const RowID& id, uint64_t version_id) const {
  return with_innermost(savepoint_stack_lock, savepoint_stack,
                        [&](Savepoint& sp) { sp.deleted_table_versions.emplace_back(id, version_id); });
}

Result<void> Transaction::record_created_index_version(MVTableId index, const SharedIndexKey& key,
                                                       uint64_t version_id) const {
  return with_innermost(savepoint_stack_lock, savepoint_stack,
                        [&](Savepoint& sp) { sp.created_index_versions.emplace_back(index, key, version_id); });
}

Result<void> Transaction::record_deleted_index_version(MVTableId index, const SharedIndexKey& key,
                                                       uint64_t version_id) const {
  return with_innermost(savepoint_stack_lock, savepoint_stack,
                        [&](Savepoint& sp) { sp.deleted_index_versions.emplace_back(index, key, version_id); });
}

std::string Transaction::text() const {
  auto s = state.load();
  std::string out = "{ state: " + (s ? s->text() : std::string("Invalid transaction state")) +
                    ", id: " + std::to_string(tx_id) + ", begin_ts: " + std::to_string(begin_ts) + ", write_set: ";
  // Does not wait for the mutex: if it is held, the text says so in place of the row ids.
  std::unique_lock lock(write_set_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return out + "<locked> }";
  out += "[";
  for (size_t i = 0; i < write_set.chains.size(); ++i) {
    if (i > 0) out += ", ";
    out += write_set.chains[i].first.debug();
  }
  return out + "] }";
}

}  // namespace quarn_core::mvcc::database
