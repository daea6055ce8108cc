// Savepoints of a transaction: the statement's anonymous one, the named
// ones of SAVEPOINT, RELEASE and ROLLBACK TO, and undoing what one recorded.
#include "quarn_core/mvcc/database/savepoint.h"

#include <algorithm>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "quarn_common/thread_slot.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/database/store.h"

namespace quarn_core::mvcc::database {

namespace {

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  // The source keeps its length, its elements moved from. merge_from reserves the room beforehand,
  // so the inserter does not allocate.
  std::move(from.begin(), from.end(), std::back_inserter(to));
}

// Takes `live` down by `n`, never below zero.
void subtract_live(std::atomic<size_t>& live, size_t n) {
  if (n == 0) return;
  size_t cur = live.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the clamp is worked out again. With 3 live and n = 5 it
  // stores 0, where a plain subtraction would wrap round to a huge size_t.
  while (!live.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

// Removes the version `version_id` from the chain; the number removed.
size_t remove_version(VersionChain& chain, uint64_t version_id) {
  std::unique_lock lock(chain.lock);
  auto& vs = chain.versions;
  const auto before = vs.size();
  vs.erase(std::remove_if(vs.begin(), vs.end(), [&](const RowVersion& v) { return v.id == version_id; }), vs.end());
  // Zero when the version had already gone, so the caller lowers the live count by what really
  // left the chain.
  return before - vs.size();
}

// The version `version_id` is live again.
void restore_version(VersionChain& chain, uint64_t version_id) {
  std::unique_lock lock(chain.lock);
  for (RowVersion& v : chain.versions) {
    if (v.id != version_id) continue;
    // Both marks of the deletion go, the end stamp and the WAL position. An id no longer in the
    // chain changes nothing.
    v.end = PackedTs::none();
    v.materialized_at = WalPos{};
    return;
  }
}

// An anonymous savepoint has no name and so matches none, not even an empty one.
bool is_named(const Savepoint& sp, std::string_view name) { return sp.named && sp.named->name == name; }

// A thread's statements reuse one another's savepoint records and
// transactions one another's savepoint stacks: a transaction that writes
// one row would otherwise allocate each of those vectors anew. Only small
// ones are kept, so that a big statement does not pin its memory.
constexpr size_t kMaxSpareEntries = 64;

// At most one emptied anonymous record and one empty stack per thread. They are moved in and out,
// so a spare has one owner at a time.
struct SpareSavepoints {
  std::optional<Savepoint> record;
  std::vector<Savepoint> stack;
};
// What is dropped after the thread's spares are gone is simply freed.
SpareSavepoints* thread_spares() { return quarn_common::thread_slot<SpareSavepoints>(); }

Savepoint take_spare_record() {
  SpareSavepoints* spares = thread_spares();
  if (!spares || !spares->record) return Savepoint{};
  Savepoint sp = std::move(*spares->record);
  // Moving out of an optional leaves it engaged. Without the reset, give_back_record would see the
  // place as taken and the next caller would get a moved-from record.
  spares->record.reset();
  return sp;
}

// Keeps the vectors of an anonymous savepoint that left the stack, emptied.
void give_back_record(Savepoint&& sp) {
  SpareSavepoints* spares = thread_spares();
  if (!spares || spares->record) return;
  if (sp.created_table_versions.capacity() > kMaxSpareEntries ||
      sp.created_index_versions.capacity() > kMaxSpareEntries ||
      sp.deleted_table_versions.capacity() > kMaxSpareEntries ||
      sp.deleted_index_versions.capacity() > kMaxSpareEntries || sp.written_chains.capacity() > kMaxSpareEntries)
    return;
  // begin_savepoint fills in just the header, its dirty flag and the draws mark. Whatever else
  // stayed here, such as old version ids or a violation count, would turn up in the next
  // statement's savepoint. The vectors are cleared, not replaced, because their capacity is what
  // is being saved.
  sp.created_table_versions.clear();
  sp.created_index_versions.clear();
  sp.deleted_table_versions.clear();
  sp.deleted_index_versions.clear();
  sp.written_chains.clear();
  sp.named.reset();
  sp.deferred_fk_violations = 0;
  sp.rowid_draws_mark = 0;
  sp.header_dirty = false;
  spares->record.emplace(std::move(sp));
}

}  // namespace

std::vector<Savepoint> take_spare_savepoint_stack() {
  SpareSavepoints* spares = thread_spares();
  if (!spares) return {};
  // The exchange leaves a vector without capacity behind, so a second call before a give-back
  // returns an empty stack that allocates for itself.
  return std::exchange(spares->stack, {});
}

// Takes a stack only when it is empty and roomier than the spare: with a spare of capacity 8, one
// of 4 is refused and one of 16 replaces it. A refused stack is not moved from and stays with the
// caller.
void give_back_savepoint_stack(std::vector<Savepoint>&& stack) {
  SpareSavepoints* spares = thread_spares();
  if (!spares || !stack.empty() || stack.capacity() > kMaxSpareEntries ||
      spares->stack.capacity() >= stack.capacity())
    return;
  spares->stack = std::move(stack);
}

// Joins just the five lists of records. This savepoint keeps its own header snapshot, dirty flag,
// violation count, draws mark and name, since a later rollback of it must return to the state at
// its own start, not at the released one's.
Result<void> Savepoint::merge_from(Savepoint&& released) {
  // Room first, so that the moves below cannot fail halfway.
  try {
    created_table_versions.reserve(created_table_versions.size() + released.created_table_versions.size());
    created_index_versions.reserve(created_index_versions.size() + released.created_index_versions.size());
    deleted_table_versions.reserve(deleted_table_versions.size() + released.deleted_table_versions.size());
    deleted_index_versions.reserve(deleted_index_versions.size() + released.deleted_index_versions.size());
    written_chains.reserve(written_chains.size() + released.written_chains.size());
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  append(created_table_versions, released.created_table_versions);
  append(created_index_versions, released.created_index_versions);
  append(deleted_table_versions, released.deleted_table_versions);
  append(deleted_index_versions, released.deleted_index_versions);
  append(written_chains, released.written_chains);
  return {};
}

// Opens an anonymous savepoint: snapshots what a rollback must restore and pushes it on the
// transaction's stack. Versions written later are undone through the lists in this record.
Result<void> MvStore::begin_savepoint(uint64_t tx_id) {
  auto entry = txs.get(tx_id);
  if (!entry)
    return Err(TolveError::internal("Transaction " + std::to_string(tx_id) + " not found while beginning savepoint"));
  const Transaction& tx = entry->value();
  Savepoint sp = take_spare_record();
  {
    // The header is copied under its own lock, which is let go before the savepoint lock is taken,
    // so the two are not held together here.
    std::shared_lock lock(tx.header_lock);
    sp.header = tx.header;
  }
  sp.header_dirty = tx.header_dirty.load(std::memory_order_acquire);
  std::unique_lock lock(tx.savepoint_stack_lock);
  QDEBUG("begin_savepoint(tx_id={}, depth={})", tx_id, tx.savepoint_stack.size());
  // Entries from this index on belong to this savepoint. With 3 draws recorded the mark is 3, and
  // a rollback gives back entry 3 and those after it.
  sp.rowid_draws_mark = tx.rowid_draws.size();
  // No capacity means this stack has not had room yet; one that already has its own keeps it.
  if (tx.savepoint_stack.capacity() == 0) tx.savepoint_stack = take_spare_savepoint_stack();
  try {
    tx.savepoint_stack.push_back(std::move(sp));
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

Result<void> MvStore::begin_named_savepoint(uint64_t tx_id, std::string name, bool starts_transaction,
                                            int64_t deferred_fk_violations) {
  auto entry = txs.get(tx_id);
  if (!entry)
    return Err(
        TolveError::internal("Transaction " + std::to_string(tx_id) + " not found while beginning named savepoint"));
  const Transaction& tx = entry->value();
  // A fresh record, not the thread's spare, which serves the anonymous savepoints.
  Savepoint sp;
  // Kept so that rollback_to_named_savepoint can return it to its caller as the count to go back
  // to.
  sp.deferred_fk_violations = deferred_fk_violations;
  {
    std::shared_lock lock(tx.header_lock);
    sp.header = tx.header;
  }
  sp.header_dirty = tx.header_dirty.load(std::memory_order_acquire);
  std::unique_lock lock(tx.savepoint_stack_lock);
  QDEBUG("begin_named_savepoint(tx_id={}, depth={}, name={})", tx_id, tx.savepoint_stack.size(), name);
  sp.rowid_draws_mark = tx.rowid_draws.size();
  try {
    // The name is moved away here, so the debug line that prints it has to come first.
    sp.named = Savepoint::Named{std::move(name), starts_transaction};
    tx.savepoint_stack.push_back(std::move(sp));
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

// Ends the innermost anonymous savepoint and keeps its changes. An unknown transaction, an empty
// stack or a named savepoint on top is a successful no-op, whereas begin_savepoint reports an
// unknown transaction as an error.
Result<void> MvStore::release_savepoint(uint64_t tx_id) {
  auto entry = txs.get(tx_id);
  if (!entry) return {};
  const Transaction& tx = entry->value();
  std::unique_lock lock(tx.savepoint_stack_lock);
  auto& stack = tx.savepoint_stack;
  QDEBUG("release_savepoint(tx_id={}, depth={})", tx_id, stack.size());
  if (stack.empty() || stack.back().named) return {};
  // The enclosing savepoint inherits the records, so rolling it back undoes these changes too. If
  // there is no room for them, the return comes before the pop and the stack is unchanged. With no
  // enclosing savepoint the records are dropped and the versions stay.
  if (stack.size() >= 2) QTRY_VOID(stack[stack.size() - 2].merge_from(std::move(stack.back())));
  const size_t mark = stack.back().rowid_draws_mark;
  Savepoint released = std::move(stack.back());
  stack.pop_back();
  give_back_record(std::move(released));
  // The statement's draws join the enclosing ones they continue, so a
  // transaction of many one-row inserts keeps one entry, not one each.
  auto& draws = tx.rowid_draws;
  // mark > floor means that the entry just below the mark belongs to the enclosing savepoint, so
  // extending it does not reach into draws made before that one began. With floor 0, mark 1 and
  // entries 0 to 3 and 3 to 4 of one table, the result is a single entry 0 to 4.
  const size_t floor = stack.empty() ? 0 : stack.back().rowid_draws_mark;
  if (mark > floor && mark < draws.size()) {
    size_t kept = mark;
    for (size_t i = mark; i < draws.size(); ++i) {
      RowidDraw& last = draws[kept - 1];
      if (last.table_id == draws[i].table_id && last.after == draws[i].before) {
        last.after = draws[i].after;
      } else {
        // Entries that do not continue the last kept one are shifted down in place; kept does not
        // pass i, so nothing unread is overwritten.
        draws[kept++] = draws[i];
      }
    }
    draws.resize(kept);
  }
  return {};
}

// Undoes the innermost anonymous savepoint. False means there was none on top, which is not an
// error; a named one is left for rollback_to_named_savepoint.
Result<bool> MvStore::rollback_first_savepoint(uint64_t tx_id) {
  auto entry = txs.get(tx_id);
  if (!entry)
    return Err(TolveError::internal("Transaction " + std::to_string(tx_id) + " not found while rolling back savepoint"));
  const Transaction& tx = entry->value();
  Savepoint sp;
  {
    std::unique_lock lock(tx.savepoint_stack_lock);
    auto& stack = tx.savepoint_stack;
    if (stack.empty() || stack.back().named) {
      QDEBUG("rollback_savepoint(tx_id={}): no savepoint was active", tx_id);
      return false;
    }
    // Moved out so that the lock can be dropped before the undo, which takes the same lock again
    // in give_back_rowid_draws.
    sp = std::move(stack.back());
    stack.pop_back();
  }
  QTRY_VOID(rollback_savepoint_changes(tx_id, std::move(sp)));
  return true;
}

// Releases the named savepoint and those opened inside it, keeping their changes. The caller
// learns from the result whether it has to commit instead.
Result<NamedSavepointRelease> MvStore::release_named_savepoint(uint64_t tx_id, std::string_view name) {
  auto entry = txs.get(tx_id);
  if (!entry)
    return Err(TolveError::internal("Transaction " + std::to_string(tx_id) + " not found while releasing savepoint"));
  const Transaction& tx = entry->value();
  std::unique_lock lock(tx.savepoint_stack_lock);
  auto& stack = tx.savepoint_stack;
  // Searched from the top, so of several savepoints with one name the newest is meant.
  auto found = std::find_if(stack.rbegin(), stack.rend(), [&](const Savepoint& sp) { return is_named(sp, name); });
  if (found == stack.rend()) return NamedSavepointRelease::NotFound;
  // Turns the reverse iterator into an index: in a stack of 4, a match one below the top is 3 from
  // rend, which gives index 2.
  const size_t at = static_cast<size_t>(stack.rend() - found) - 1;
  // Returns with the stack untouched, as the savepoint that opened the transaction ends by a
  // commit.
  if (at == 0 && stack[0].named->starts_transaction) return NamedSavepointRelease::CommitTransaction;
  if (at > 0) {
    // Oldest first, so the records keep the order they were made in.
    for (size_t i = at; i < stack.size(); ++i) QTRY_VOID(stack[at - 1].merge_from(std::move(stack[i])));
  }
  stack.erase(stack.begin() + static_cast<ptrdiff_t>(at), stack.end());
  return NamedSavepointRelease::Released;
}

// Undoes the named savepoint and those above it, then leaves it open again. The result is the
// violation count from its start, or an empty optional when no savepoint has that name.
Result<std::optional<int64_t>> MvStore::rollback_to_named_savepoint(uint64_t tx_id, std::string_view name) {
  auto entry = txs.get(tx_id);
  if (!entry)
    return Err(
        TolveError::internal("Transaction " + std::to_string(tx_id) + " not found while rolling back named savepoint"));
  const Transaction& tx = entry->value();
  std::vector<Savepoint> undone;
  int64_t counter = 0;
  {
    std::unique_lock lock(tx.savepoint_stack_lock);
    auto& stack = tx.savepoint_stack;
    auto found = std::find_if(stack.rbegin(), stack.rend(), [&](const Savepoint& sp) { return is_named(sp, name); });
    if (found == stack.rend()) return std::optional<int64_t>();
    const size_t at = static_cast<size_t>(stack.rend() - found) - 1;
    const Savepoint& sp = stack[at];
    // Same name and same snapshots but empty lists, so a second ROLLBACK TO the same name finds it
    // and undoes just what came after the first.
    Savepoint reopened;
    try {
      reopened.named = sp.named;
      // Allocations that may fail come before the stack is changed; on failure it is still whole.
      // The moves into undone then fit in this room.
      undone.reserve(stack.size() - at);
    } catch (const std::bad_alloc&) {
      return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
    reopened.deferred_fk_violations = sp.deferred_fk_violations;
    reopened.header = sp.header;
    reopened.header_dirty = sp.header_dirty;
    reopened.rowid_draws_mark = sp.rowid_draws_mark;
    counter = sp.deferred_fk_violations;
    std::move(stack.begin() + static_cast<ptrdiff_t>(at), stack.end(), std::back_inserter(undone));
    stack.erase(stack.begin() + static_cast<ptrdiff_t>(at), stack.end());
    // The stack just shrank by at least one: this push needs no memory.
    stack.push_back(std::move(reopened));
  }
  // Newest first: the named savepoint goes last, so its header snapshot is
  // the one the transaction keeps.
  for (auto it = undone.rbegin(); it != undone.rend(); ++it) QTRY_VOID(rollback_savepoint_changes(tx_id, std::move(*it)));
  return std::optional<int64_t>(counter);
}

// Undoes one savepoint already taken off the stack, in a fixed order: created versions out,
// deleted ones live again, rowids given back, write set trimmed, header restored. The later steps
// look at the chains, so they need the versions settled first. The caller must not hold the
// savepoint lock.
Result<void> MvStore::rollback_savepoint_changes(uint64_t tx_id, Savepoint sp) {
  QDEBUG("rollback_savepoint(tx_id={}, created_table={}, created_index={}, deleted_table={}, deleted_index={})",
                  tx_id, sp.created_table_versions.size(), sp.created_index_versions.size(),
                  sp.deleted_table_versions.size(), sp.deleted_index_versions.size());
  std::set<RowID> touched;
  // Null when the index has no map or the key no chain; the callers then skip the entry.
  auto index_chain = [&](MVTableId index, const SharedIndexKey& key) -> SharedVersionChain {
    auto map = index_rows.get(index);
    if (!map) return nullptr;
    auto e = map->value().get(key);
    return e ? SharedVersionChain(e->value()) : nullptr;
  };
  try {
    size_t removed = 0;
    for (const auto& [id, vid] : sp.created_table_versions) {
      touched.insert(id);
      auto e = rows.get(id);
      if (!e) continue;  // collected meanwhile
      removed += remove_version(*e->value(), vid);
      QDEBUG("rollback_savepoint: removed table version(table_id={}, row_id={}, version_id={})",
                      id.table_id.value, id.debug(), vid);
    }
    for (const auto& [index, key, vid] : sp.created_index_versions) {
      if (auto chain = index_chain(index, key)) removed += remove_version(*chain, vid);
      QDEBUG("rollback_savepoint: removed index version(table_id={}, version_id={})", index.value, vid);
    }
    // One update after both loops. Restored versions are not counted, since a deletion marks a
    // version and leaves it in its chain.
    subtract_live(live_version_count_approx, removed);
    for (const auto& [id, vid] : sp.deleted_table_versions) {
      touched.insert(id);
      if (auto e = rows.get(id)) restore_version(*e->value(), vid);
      QDEBUG("rollback_savepoint: restored table version(table_id={}, row_id={}, version_id={})",
                      id.table_id.value, id.debug(), vid);
    }
    for (const auto& [index, key, vid] : sp.deleted_index_versions) {
      if (auto chain = index_chain(index, key)) restore_version(*chain, vid);
      QDEBUG("rollback_savepoint: restored index version(table_id={}, version_id={})", index.value, vid);
    }
    // Just the ids matter here: they name the write set entries to look at again below.
    for (const auto& [id, chain] : sp.written_chains) touched.insert(id);
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  sp.written_chains.clear();

  auto entry = txs.get(tx_id);
  // The versions are out of their chains: their rowids may go round again.
  if (entry) give_back_rowid_draws(entry->value(), sp.rowid_draws_mark);
  if (!touched.empty() && entry) {
    // A written chain leaves the write set once nothing of this
    // transaction remains in it.
    const Transaction& tx = entry->value();
    // The stamp this transaction's own versions carry, packed once to compare with begin and end.
    const PackedTs mine = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id)));
    std::lock_guard ws(tx.write_set_mutex);
    auto& chains = tx.write_set.chains;
    auto keep = [&](const std::pair<RowID, SharedVersionChain>& w) {
      const RowID& id = w.first;
      // Entries this savepoint did not touch stay without a look at their chains.
      if (!touched.contains(id)) return true;
      SharedVersionChain chain;
      // The first alternative is a table rowid, the other an index key, which is looked up in its
      // index's own map.
      if (id.row_id.index() == 0) {
        if (auto e = rows.get(id)) chain = e->value();
      } else {
        chain = index_chain(id.table_id, std::get<1>(id.row_id));
      }
      if (!chain) return false;
      std::shared_lock lock(chain->lock);
      // A match on begin is a version this transaction made, on end one it deleted. If an outer
      // savepoint inserted the row and this one updated it, the insert still matches and the entry
      // stays.
      return std::any_of(chain->versions.begin(), chain->versions.end(),
                         [&](const RowVersion& v) { return v.begin == mine || v.end == mine; });
    };
    auto out = chains.begin();
    for (auto it = chains.begin(); it != chains.end(); ++it) {
      if (keep(*it)) {
        // Closes the gaps in place and keeps the order; the test avoids moving an entry onto
        // itself while nothing has been dropped yet.
        if (out != it) *out = std::move(*it);
        ++out;
      } else {
        // Done while the entry still holds its pointer, so that seen and chains go on naming the
        // same chains.
        if (tx.write_set.seen) tx.write_set.seen->erase(it->second.get());
      }
    }
    chains.erase(out, chains.end());
  }
  // Checked this late because the versions are undone through the store's maps, without the
  // transaction record; the header cannot be restored without it.
  if (!entry)
    return Err(TolveError::internal("Transaction " + std::to_string(tx_id) + " not found while restoring savepoint"));
  const Transaction& tx = entry->value();
  {
    std::unique_lock lock(tx.header_lock);
    tx.header = sp.header;
  }
  note_tx_header_write();
  // The flag goes back with the header: a header first changed inside the savepoint counts as
  // unchanged again, and one changed before it stays dirty.
  tx.header_dirty.store(sp.header_dirty, std::memory_order_release);
  return {};
}

}  // namespace quarn_core::mvcc::database
