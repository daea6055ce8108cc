// Beginning transactions: the plain (optimistic) one and the exclusive
// writer, the committed header they copy, and the small services around
// the exclusive slot and the commit lock.
#include <algorithm>
#include <chrono>
#include <thread>

#include "quarn_core/io/block_on.h"
#include "quarn_core/mvcc/database/commit.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core::mvcc::database {

namespace {

using Kind = TransactionState::Kind;

// The connection's log view moves to the log's latest state; true when that
// changed it (the page cache and the schema cookie are then stale).
bool adopt_latest_log(storage::Pager& pager) {
  const auto& wal = pager.wal();
  return wal && wal->mvcc_refresh_if_db_changed();
}

void forget_stale_pages(storage::Pager& pager) {
  (void)pager.clear_page_cache(false);
  pager.forget_schema_cookie();
}

// The connection's log position; all ones without a log.
WalPos connection_log_pos(storage::Pager& pager) {
  const auto& wal = pager.wal();
  if (!wal) return WalPos{~uint32_t{0}, kAllOnes};
  const storage::WalPos p = wal->connection_wal_pos();
  return WalPos{p.checkpoint_seq, p.max_frame};
}

// The committed header is known afterwards: read from page 1 (made first in
// an empty file) on first use.
Result<void> ensure_global_header(MvStore& store, storage::Pager& pager) {
  auto& global_header = store.global_header;
  const bool known = global_header->known.load(std::memory_order_acquire);
  bool have = known;
  if (!known) {
    std::shared_lock lock(global_header->lock);
    have = global_header->header.has_value();
  }
  // An empty file gets its page 1 here, so that the header read below and
  // every later page write find one. (Asked first: every begin comes here,
  // and nearly always the file has it.)
  if (!pager.is_initialized() && !io::drive(*pager.io(), [&] { return pager.maybe_allocate_page1(); }))
    return Err(TolveError::internal("failed to allocate page1"));
  if (have) {
    if (!known) global_header->known.store(true, std::memory_order_release);
    return {};
  }
  auto page = io::drive(*pager.io(), [&] { return pager.read_header_page(); });
  if (!page) return Err(TolveError::internal("failed to read database header"));
  const auto bytes = page->value()->read_bytes();
  if (bytes.size() < storage::kDatabaseHeaderSize)
    return Err(TolveError::internal("page 1 is shorter than the database header"));
  HeaderBytes h{};
  std::copy_n(bytes.begin(), h.size(), h.begin());
  pager.set_cached_schema_cookie(schema_cookie(h));
  std::unique_lock lock(global_header->lock);
  global_header->header = h;
  global_header->known.store(true, std::memory_order_release);
  return {};
}

}  // namespace

Result<HeaderBytes> MvStore::get_new_transaction_database_header(storage::Pager& pager) {
  QTRY_VOID(ensure_global_header(*this, pager));
  std::shared_lock lock(global_header->lock);
  return *global_header->header;
}

// Takes an id, the committed header and the log position, then, at one
// instant under the clock, the begin timestamp, the generation check and
// the publication in txs. The caller took (and gives back on failure) the
// checkpoint read hold.
Result<uint64_t> MvStore::publish_new_tx(storage::Pager& pager, std::optional<uint64_t> expected_generation,
                                         bool read_hold, uint32_t* cookie) {
  const uint64_t id = tx_ids.fetch_add(1, std::memory_order_acq_rel);
  QTRY_VOID(ensure_global_header(*this, pager));
  bool stale = false;
  Result<void> published = clock.locked([&](uint64_t& counter) -> Result<void> {
    if (closed_to_new_transactions.load(std::memory_order_acquire)) return Err(TolveError::busy());
    // The log view is taken under the clock, like the timestamp: a
    // collection that takes the clock before it looks for the readers'
    // floor then either finds this transaction in txs or knows that its
    // pages hold every checkpoint write finished before. Taken before the
    // clock, a checkpoint could write and free a row's versions in between,
    // and this snapshot would read the row's older page. (Adopting a view
    // only copies it; the stale cache is dropped after the clock.)
    stale = adopt_latest_log(pager);
    const WalPos pos = connection_log_pos(pager);
    const uint64_t begin_ts = counter++;
    const uint64_t generation = schema_generation.load(std::memory_order_acquire);
    if (expected_generation && *expected_generation != generation)
      return Err(TolveError(TolveError::Kind::SchemaUpdated));
    // The transaction copies the committed header in place (the lock's
    // order: the clock, then the header).
    std::shared_lock lock(global_header->lock);
    if (!global_header->header) return Err(TolveError::internal("global_header initialized above"));
    const HeaderBytes& header = *global_header->header;
    auto entry = txs.insert_with(id, [&] { return Transaction(id, begin_ts, pos, generation, header); });
    if (cookie != nullptr) *cookie = schema_cookie(header);
    lock.unlock();
    if (!entry) return Err(TolveError(TolveError::Kind::OutOfMemory));
    // Nobody knows the id yet: the flag is set before anyone can remove it.
    if (read_hold) entry->value().holds_checkpoint_read_lock.store(true, std::memory_order_release);
    return {};
  });
  if (stale) forget_stale_pages(pager);
  if (!published) return Err(published.error());
  return id;
}

bool MvStore::close_to_new_transactions() {
  return clock.locked([&](uint64_t&) {
    if (!txs.is_empty()) return false;
    closed_to_new_transactions.store(true, std::memory_order_release);
    return true;
  });
}

void MvStore::wait_for_checkpoint_drain() const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(checkpoint_drain_deadline.load(std::memory_order_acquire)));
    const bool draining = checkpoint_draining.load(std::memory_order_acquire) &&
                          now < std::max(start + kCheckpointDrain, deadline);
    const bool running = auto_checkpoints_running.load(std::memory_order_acquire) != 0 &&
                         blocking_checkpoint_lock->held_exclusive() && now < start + kCheckpointRunWait;
    if (!draining && !running) return;
    std::this_thread::yield();
  }
}

Result<uint64_t> MvStore::begin_tx_with_schema_generation(storage::Pager& pager,
                                                          std::optional<uint64_t> expected_generation,
                                                          uint32_t* cookie) {
  const bool read_hold = !experimental_mvcc_passive_checkpoint;
  if (read_hold) wait_out_checkpoint_drain();
  if (read_hold && !blocking_checkpoint_lock->try_shared()) return Err(TolveError::busy());
  auto id = publish_new_tx(pager, expected_generation, read_hold, cookie);
  if (!id && read_hold) QTRY_VOID(blocking_checkpoint_lock->unlock());
  return id;
}

Result<uint64_t> MvStore::begin_exclusive_tx(storage::Pager& pager, std::optional<uint64_t> existing,
                                             std::optional<uint64_t> expected_generation, uint32_t* cookie) {
  // What this call took, given back newest first when it ends in Busy.
  bool read_hold = false;
  bool created = false;
  bool claimed = false;
  uint64_t id = 0;
  auto undo = [&]() -> Result<void> {
    if (claimed) QTRY_VOID(release_exclusive_tx(id));
    if (created) (void)txs.remove(id);
    if (read_hold) QTRY_VOID(blocking_checkpoint_lock->unlock());
    return {};
  };
  auto busy = [&]() -> Result<uint64_t> {
    QTRY_VOID(undo());
    return Err(TolveError::busy());
  };

  uint64_t begin_ts = 0;
  if (!existing) {
    read_hold = !experimental_mvcc_passive_checkpoint;
    if (read_hold) wait_out_checkpoint_drain();
    if (read_hold && !blocking_checkpoint_lock->try_shared()) return Err(TolveError::busy());
    auto fresh = publish_new_tx(pager, expected_generation, read_hold, cookie);
    if (!fresh) {
      QTRY_VOID(undo());
      return Err(fresh.error());
    }
    id = *fresh;
    created = true;
    auto entry = txs.get(id);
    if (!entry) return Err(TolveError::internal("fresh exclusive tx was published during begin_ts allocation"));
    begin_ts = entry->value().begin_ts;
  } else {
    id = *existing;
    auto entry = txs.get(id);
    if (!entry) return Err(TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(id)));
    begin_ts = entry->value().begin_ts;
  }

  if (exclusive_tx.load(std::memory_order_acquire) != id) {
    auto stale = [&] {
      return has_preparing_tx_other_than(id) || begin_ts < last_committed_tx_ts.load(std::memory_order_acquire);
    };
    if (stale()) return busy();
    uint64_t expected = 0;
    if (!exclusive_tx.compare_exchange_strong(expected, id, std::memory_order_acq_rel)) return busy();
    claimed = true;
    // A commit that prepared or finished between the first look and the
    // claim would otherwise slip under the exclusive writer's snapshot.
    // Looked at under the clock: a commit reads the slot and marks itself
    // preparing in one hold of it, so either it sees the claim (and fails)
    // or this look sees it preparing. Outside the clock both could pass,
    // the commit reading the slot before the claim and marking itself after
    // this look.
    if (clock.locked([&](uint64_t&) { return stale(); })) return busy();
  }

  auto entry = txs.get(id);
  if (!entry) return Err(TolveError::internal("fresh exclusive tx was published during begin_ts allocation"));
  const Transaction& tx = entry->value();
  if (!tx.holds_commit_lock.load(std::memory_order_acquire)) {
    if (!commit_coordinator->pager_commit_lock->try_exclusive()) return busy();
    tx.holds_commit_lock.store(true, std::memory_order_release);
  }
  if (existing) {
    // The upgraded transaction writes from here on: it starts from the
    // committed header of now, which no commit changed since it began.
    HeaderBytes fresh = QTRY(get_new_transaction_database_header(pager));
    {
      std::unique_lock lock(tx.header_lock);
      tx.header = fresh;
    }
    note_tx_header_write();
  }
  return id;
}

bool MvStore::has_preparing_tx_other_than(uint64_t tx_id) const {
  auto it = txs.iter();
  while (auto e = it.next()) {
    if (e->key() == tx_id) continue;
    auto s = e->value().state.load();
    if (s && s->kind == Kind::Preparing) return true;
  }
  return false;
}

uint64_t MvStore::checkpoint_snapshot_ts() {
  return clock.locked([&](uint64_t& counter) {
    ++counter;
    const uint64_t last = last_committed_tx_ts.load(std::memory_order_acquire);
    std::optional<uint64_t> min_preparing;
    auto it = txs.iter();
    while (auto e = it.next()) {
      auto s = e->value().state.load();
      if (s && s->kind == Kind::Preparing) min_preparing = std::min(min_preparing.value_or(s->ts), s->ts);
    }
    if (min_preparing) return std::min(last, *min_preparing == 0 ? 0 : *min_preparing - 1);
    return std::min(last, kAllOnes - 1);
  });
}

Result<void> MvStore::unlock_commit_lock_if_held(const Transaction& tx) {
  if (tx.holds_commit_lock.exchange(false, std::memory_order_acq_rel))
    QTRY_VOID(commit_coordinator->pager_commit_lock->unlock());
  return {};
}

Result<void> MvStore::release_exclusive_tx(uint64_t holder) {
  const uint64_t previous = exclusive_tx.exchange(0, std::memory_order_acq_rel);
  if (previous != holder) {
    // Someone else's slot: put it back before reporting the broken protocol.
    uint64_t zero = 0;
    (void)exclusive_tx.compare_exchange_strong(zero, previous, std::memory_order_acq_rel);
    return Err(TolveError::internal("exclusive lock released by wrong tx | expected_tx_id=" + std::to_string(holder) +
                                    ", actual_tx_id=" + std::to_string(previous)));
  }
  return {};
}

}  // namespace quarn_core::mvcc::database
