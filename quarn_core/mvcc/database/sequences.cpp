// Per-table rowid allocators and the bookkeeping of sequence values that
// transactions drew but did not commit yet.
#include <new>

#include "quarn_core/mvcc/database/store.h"

namespace quarn_core::mvcc::database {

namespace {

// Sequence names compare without ASCII case.
std::string fold_name(std::string_view name) {
  // Works on a copy and changes only the bytes A to Z, so "Users" and "USERS" share the key
  // "users" while bytes outside ASCII stay as they are. Each access to the two sequence maps here
  // folds the name first; a raw name would miss its entry.
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

TolveError out_of_memory() { return TolveError(TolveError::Kind::OutOfMemory); }

}  // namespace

Result<std::shared_ptr<RowidAllocator>> MvStore::get_rowid_allocator(MVTableId id) {
  {
    // Every row a transaction updates asks for its table's: the one made
    // long ago is found under the shared lock, which the writers of other
    // tables' rows take at once too.
    std::shared_lock lock(table_id_to_last_rowid_lock);
    // A slot can exist and still be null after a failed allocation below, hence the second test:
    // such a slot goes on to the exclusive path and is filled there.
    if (auto it = table_id_to_last_rowid.find(id.value); it != table_id_to_last_rowid.end() && it->second)
      return it->second;
  }
  std::unique_lock lock(table_id_to_last_rowid_lock);
  try {
    auto& slot = table_id_to_last_rowid[id.value];
    // Looked at again under the exclusive lock, since another thread may have made the allocator
    // between the two locks; replacing it would leave two callers drawing rowids from different
    // counters.
    if (!slot) slot = std::make_shared<RowidAllocator>();
    return slot;
  } catch (const std::bad_alloc&) {
    // operator[] may have left an empty slot behind; a later call fills it.
    return Err(out_of_memory());
  }
}

Result<void> MvStore::set_sequence_watermark(std::string_view name, int64_t value) {
  try {
    std::string key = fold_name(name);
    std::lock_guard lock(sequence_watermarks_mutex);
    // The last call wins, even with a lower value; no minimum is kept here, unlike in
    // register_sequence_allocation.
    sequence_watermarks.insert_or_assign(std::move(key), value);
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory());
  }
  return {};
}

Result<void> MvStore::register_sequence_allocation(uint64_t tx_id, std::string_view name, int64_t value) {
  if (auto e = txs.get(tx_id)) {
    const auto s = QTRY(e->value().state.load());
    if (s.kind != TransactionState::Kind::Active && s.kind != TransactionState::Kind::Preparing)
      return Err(TolveError::internal("sequence allocation must be registered while the transaction is active or preparing"));
  }
  try {
    std::string key = fold_name(name);
    std::lock_guard lock(sequence_allocations_mutex);
    auto& per_tx = sequence_allocations[std::move(key)];
    // An existing entry is left alone by try_emplace and then only lowered: draws of 7, 5 and 9 by
    // one transaction leave 5.
    auto [it, inserted] = per_tx.try_emplace(tx_id, value);
    if (!inserted && value < it->second) it->second = value;
    sequence_allocations_held.store(true, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory());
  }
  return {};
}

std::optional<int64_t> MvStore::sequence_watermark(std::string_view name) const {
  const std::string key = fold_name(name);
  std::lock_guard lock(sequence_watermarks_mutex);
  auto it = sequence_watermarks.find(key);
  if (it == sequence_watermarks.end()) return std::nullopt;
  return it->second;
}

// With a watermark of 10 and active transactions holding 7 and 12, the result is 7; once the one
// holding 7 has ended, it is 10.
Result<std::optional<int64_t>> MvStore::live_sequence_watermark(std::string_view name) {
  const std::string key = fold_name(name);
  std::optional<int64_t> least;
  std::lock_guard lock(sequence_allocations_mutex);
  if (auto it = sequence_allocations.find(key); it != sequence_allocations.end()) {
    auto& per_tx = it->second;
    for (auto a = per_tx.begin(); a != per_tx.end();) {
      bool live = false;
      if (auto e = txs.get(a->first)) {
        const auto s = QTRY(e->value().state.load());
        live = s.kind == TransactionState::Kind::Active || s.kind == TransactionState::Kind::Preparing;
      }
      if (!live) {
        // The iterator that erase returns is already the next entry, so only a kept entry advances
        // it below.
        a = per_tx.erase(a);
        continue;
      }
      least = least ? std::min(*least, a->second) : a->second;
      ++a;
    }
    if (per_tx.empty()) sequence_allocations.erase(it);
    sequence_allocations_held.store(!sequence_allocations.empty(), std::memory_order_release);
  }
  // Taken while the allocations mutex is still held. The other functions here take only one of the
  // two, so code that needs both must keep this order or risk a deadlock.
  std::lock_guard watermarks(sequence_watermarks_mutex);
  if (auto w = sequence_watermarks.find(key); w != sequence_watermarks.end())
    return least ? std::min(*least, w->second) : w->second;
  return least;
}

// Reports the stored minimum without looking at the transaction's state, so a finished
// transaction's value can still show until its entry is dropped.
std::optional<int64_t> MvStore::sequence_allocation(std::string_view name, uint64_t tx_id) const {
  const std::string key = fold_name(name);
  std::lock_guard lock(sequence_allocations_mutex);
  auto it = sequence_allocations.find(key);
  if (it == sequence_allocations.end()) return std::nullopt;
  auto v = it->second.find(tx_id);
  if (v == it->second.end()) return std::nullopt;
  return v->second;
}

}  // namespace quarn_core::mvcc::database
