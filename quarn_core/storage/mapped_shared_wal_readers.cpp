// The writer and checkpoint locks and the reader slots of the coordination
// file. A role is held by its byte lock; the owner words in the file say who
// holds it, for diagnostics and for recognising the slots of dead readers.
//
// Probing a byte (try exclusively, release at once) would, with locks owned
// by the process, take and then drop a lock that another thread of this
// process holds; every probe therefore runs under local_lock_ and the
// process-local state, which every acquire also holds while it tries its
// byte, and skips the bytes this process records as its own.
#include <fmt/core.h>

#include <algorithm>

#include "quarn_core/io/file.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/mapped_shared_wal_coordination_internal.h"

namespace quarn_core::storage {

using namespace shm;

uint64_t MappedSharedWalCoordination::writer_owner() const {
  return word<uint64_t>(header_, WRITER_OWNER_AT).load(std::memory_order_acquire);
}
uint64_t MappedSharedWalCoordination::checkpoint_owner() const {
  return word<uint64_t>(header_, CHECKPOINT_OWNER_AT).load(std::memory_order_acquire);
}
uint64_t MappedSharedWalCoordination::reader_max_frame(uint32_t i) const {
  return i < SHARED_WAL_READER_SLOTS ? word<uint64_t>(header_, READER_MAX_AT + 8 * size_t{i}).load(std::memory_order_acquire)
                                     : FREE;
}
uint64_t MappedSharedWalCoordination::reader_owner(uint32_t i) const {
  return i < SHARED_WAL_READER_SLOTS ? word<uint64_t>(header_, READER_OWNER_AT + 8 * size_t{i}).load(std::memory_order_acquire)
                                     : 0;
}
uint64_t MappedSharedWalCoordination::free_slot_bitmap() const {
  return word<uint64_t>(header_, BITMAP_AT).load(std::memory_order_acquire);
}

void MappedSharedWalCoordination::set_bitmap_bit(uint32_t i) {
  word<uint64_t>(header_, BITMAP_AT).fetch_or(uint64_t{1} << i, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Writer and checkpoint locks

bool MappedSharedWalCoordination::try_acquire_role(uint64_t byte, size_t owner_at, HeldFlag held,
                                                   std::optional<SharedOwnerRecord> ProcessLocalOwnershipState::*holder,
                                                   SharedOwnerRecord owner) {
  // 0 in the file means "no owner"; a holder recorded as 0 could never be
  // told apart from a free lock.
  if (owner.value == 0) {
    QERROR("shared owner record must be non-zero");
    return false;
  }
  std::lock_guard l(local_lock_);
  if (this->*held) return false;
  std::lock_guard p(process_state_mutex_);
  if (posix()) {
    if (process_state_.*holder) return false;
    process_state_.*holder = owner;
  }
  auto r = file_->shared_wal_try_lock_byte(byte, true, posix());
  if (r && *r) {
    word<uint64_t>(header_, owner_at).store(owner.value, std::memory_order_release);
    this->*held = true;
    return true;
  }
  if (posix()) (process_state_.*holder).reset();
  return false;
}

Result<void> MappedSharedWalCoordination::release_role(uint64_t byte, size_t owner_at, HeldFlag held,
                                                       std::optional<SharedOwnerRecord> ProcessLocalOwnershipState::*holder,
                                                       SharedOwnerRecord owner, const char* role) {
  std::lock_guard l(local_lock_);
  if (!(this->*held)) return Err(TolveError::internal(fmt::format("{} registry count underflow", role)));
  std::lock_guard p(process_state_mutex_);
  auto owner_word = word<uint64_t>(header_, owner_at);
  if (posix()) {
    if (process_state_.*holder != owner)
      return Err(TolveError::internal(fmt::format("process-local {} released by non-owner", role)));
    // The owner word is cleared while the byte is still held: cleared after
    // the release, it could erase the record of the next holder.
    owner_word.store(0, std::memory_order_release);
    auto r = file_->shared_wal_unlock_byte(byte, true);
    (process_state_.*holder).reset();
    this->*held = false;
    if (!r) return Err(TolveError::internal("failed to release shared WAL supplemental byte lock"));
    return {};
  }
  const uint64_t current = owner_word.load(std::memory_order_acquire);
  if (current != owner.value)
    QDEBUG("releasing shared WAL {} lock with stale owner field: expected {}, found {}", role, owner.value, current);
  owner_word.store(0, std::memory_order_release);
  auto r = file_->shared_wal_unlock_byte(byte, false);
  this->*held = false;
  if (!r) return Err(TolveError::internal(fmt::format("failed to release shared WAL {} lock", role)));
  return {};
}

bool MappedSharedWalCoordination::try_acquire_writer(SharedOwnerRecord owner) {
  return try_acquire_role(WRITER_BYTE, WRITER_OWNER_AT, &MappedSharedWalCoordination::writer_held_,
                          &ProcessLocalOwnershipState::writer, owner);
}
Result<void> MappedSharedWalCoordination::release_writer(SharedOwnerRecord owner) {
  return release_role(WRITER_BYTE, WRITER_OWNER_AT, &MappedSharedWalCoordination::writer_held_,
                      &ProcessLocalOwnershipState::writer, owner, "writer");
}
bool MappedSharedWalCoordination::try_acquire_checkpoint(SharedOwnerRecord owner) {
  return try_acquire_role(CHECKPOINT_BYTE, CHECKPOINT_OWNER_AT, &MappedSharedWalCoordination::checkpoint_held_,
                          &ProcessLocalOwnershipState::checkpoint, owner);
}
Result<void> MappedSharedWalCoordination::release_checkpoint(SharedOwnerRecord owner) {
  return release_role(CHECKPOINT_BYTE, CHECKPOINT_OWNER_AT, &MappedSharedWalCoordination::checkpoint_held_,
                      &ProcessLocalOwnershipState::checkpoint, owner, "checkpoint");
}

Result<bool> MappedSharedWalCoordination::byte_lock_is_held(uint64_t byte, bool held_by_this_mapping) const {
  if (held_by_this_mapping) return true;
  auto r = file_->shared_wal_try_lock_byte(byte, true, posix());
  if (!r) {
    QDEBUG("failed probing shared WAL byte lock state: {}", r.error().to_string());
    return true;
  }
  if (!*r) return true;
  if (!file_->shared_wal_unlock_byte(byte, posix()))
    return Err(TolveError::internal("failed to release probed shared WAL byte lock"));
  return false;
}

Result<bool> MappedSharedWalCoordination::writer_or_checkpoint_lock_active() const {
  std::lock_guard l(local_lock_);
  std::lock_guard p(process_state_mutex_);
  bool writer = writer_held_, checkpoint = checkpoint_held_;
  if (posix()) {
    if (process_state_.writer || process_state_.checkpoint) return true;
    writer = checkpoint = false;
  }
  const bool w = QTRY(byte_lock_is_held(WRITER_BYTE, writer));
  if (w) return true;
  return byte_lock_is_held(CHECKPOINT_BYTE, checkpoint);
}

// ---------------------------------------------------------------------------
// Backfill reach

uint64_t MappedSharedWalCoordination::announce_backfill(uint64_t frame) {
  auto reach = word<uint64_t>(header_, BACKFILL_REACH_AT);
  uint64_t v = reach.load(std::memory_order_seq_cst);
  while (v < frame && !reach.compare_exchange_weak(v, frame, std::memory_order_seq_cst)) {
  }
  // Pairs with the fence a reader sets between storing its slot and
  // checking the reach.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return v;
}

void MappedSharedWalCoordination::settle_backfill(uint64_t before, uint64_t announced, uint64_t safe) {
  const uint64_t target = std::max(before, safe);
  if (target >= announced) return;
  uint64_t expected = announced;
  (void)word<uint64_t>(header_, BACKFILL_REACH_AT).compare_exchange_strong(expected, target, std::memory_order_seq_cst);
}

uint64_t MappedSharedWalCoordination::backfill_reach() const {
  return word<uint64_t>(header_, BACKFILL_REACH_AT).load(std::memory_order_seq_cst);
}

void MappedSharedWalCoordination::set_backfill_reach(uint64_t frame) {
  word<uint64_t>(header_, BACKFILL_REACH_AT).store(frame, std::memory_order_seq_cst);
}

void MappedSharedWalCoordination::clear_dead_restart_reach() {
  auto reach = word<uint64_t>(header_, BACKFILL_REACH_AT);
  const uint64_t max_frame = read_header_snapshot().max_frame;
  uint64_t v = reach.load(std::memory_order_seq_cst);
  while (v > max_frame && !reach.compare_exchange_weak(v, max_frame, std::memory_order_seq_cst)) {
  }
}

Result<bool> MappedSharedWalCoordination::writer_lock_active() const {
  std::lock_guard l(local_lock_);
  std::lock_guard p(process_state_mutex_);
  if (posix()) return process_state_.writer.has_value() || QTRY(byte_lock_is_held(WRITER_BYTE, false));
  return byte_lock_is_held(WRITER_BYTE, writer_held_);
}

// ---------------------------------------------------------------------------
// Reader slots

std::optional<SharedReaderSlot> MappedSharedWalCoordination::claim_reader_slot(SharedOwnerRecord owner,
                                                                               uint64_t max_frame) {
  if (owner.value == 0) {
    QERROR("shared owner record must be non-zero");
    return std::nullopt;
  }
  // A dead reader's slot whose probe lock could not be given back: this
  // mapping may still hold that byte, and the slot's state is unknown.
  std::optional<TolveError> broken;
  {
    std::lock_guard l(local_lock_);
    std::lock_guard p(process_state_mutex_);
    auto bitmap = word<uint64_t>(header_, BITMAP_AT);
    // Two passes: the second after freeing the slots of dead readers, which
    // keep their bits clear until someone notices.
    for (int pass = 0; pass < 2 && !broken; ++pass) {
      for (uint32_t i = 0; i < SHARED_WAL_READER_SLOTS; ++i) {
        if (local_reader_counts_[i] != 0 || (posix() && process_state_.readers[i])) continue;
        const uint64_t bit = uint64_t{1} << i;
        uint64_t v = bitmap.load(std::memory_order_acquire);
        while ((v & bit) && !bitmap.compare_exchange_weak(v, v & ~bit, std::memory_order_acq_rel)) {
        }
        if (!(v & bit)) continue;
        if (posix()) process_state_.readers[i] = owner;
        auto r = file_->shared_wal_try_lock_byte(reader_byte(i), true, posix());
        if (r && *r) {
          ++local_reader_counts_[i];
          word<uint64_t>(header_, READER_OWNER_AT + 8 * size_t{i}).store(owner.value, std::memory_order_release);
          word<uint64_t>(header_, READER_MAX_AT + 8 * size_t{i}).store(max_frame, std::memory_order_release);
          return SharedReaderSlot{i, max_frame, owner};
        }
        if (posix()) process_state_.readers[i].reset();
        set_bitmap_bit(i);
      }
      if (pass == 0) {
        for (uint32_t i = 0; i < SHARED_WAL_READER_SLOTS && !broken; ++i) {
          const uint64_t recorded = reader_owner(i);
          if (recorded == 0) continue;
          if (auto r = reclaim_locked(i, SharedOwnerRecord{recorded}); !r) broken = std::move(r).error();
        }
      }
    }
  }
  // The file is no longer trusted: every later operation of this mapping
  // fails with this error instead of going on beside a lock it may hold.
  if (broken) mark_untrusted(*broken);
  return std::nullopt;
}

Result<void> MappedSharedWalCoordination::give_back_slot(uint32_t i, SharedOwnerRecord owner, bool compare_owner) {
  auto max_word = word<uint64_t>(header_, READER_MAX_AT + 8 * size_t{i});
  auto owner_word = word<uint64_t>(header_, READER_OWNER_AT + 8 * size_t{i});
  // Reset while byte 3 + i is still held, release it, and only then mark
  // the slot free: a process that reclaims the slot after the release finds
  // the owner already 0 and leaves it alone, and no claimant can take the
  // slot before the bit is set, so nothing here overwrites a new claim.
  bool ours = true;
  if (compare_owner) {
    uint64_t expected = owner.value;
    ours = owner_word.load(std::memory_order_acquire) == expected;
    if (ours) max_word.store(FREE, std::memory_order_release);
    ours = ours && owner_word.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  } else {
    max_word.store(FREE, std::memory_order_release);
    owner_word.store(0, std::memory_order_release);
  }
  auto r = file_->shared_wal_unlock_byte(reader_byte(i), posix());
  if (ours) set_bitmap_bit(i);
  if (!r)
    return Err(TolveError::internal(posix() ? "failed to release shared WAL supplemental byte lock"
                                            : "failed to release shared WAL reader slot lock"));
  return {};
}

Result<void> MappedSharedWalCoordination::unregister_reader(const SharedReaderSlot& slot) {
  std::lock_guard l(local_lock_);
  const uint32_t i = slot.slot_index;
  if (i >= SHARED_WAL_READER_SLOTS || local_reader_counts_[i] == 0)
    return Err(TolveError::internal("reader registry count underflow"));
  const uint64_t current = reader_owner(i);
  if (current != slot.owner.value)
    return Err(TolveError::internal(fmt::format(
        "reader slot released by non-owner | slot_index={}, expected_owner={}, current_owner={}, "
        "local_reader_count={}",
        i, slot.owner.value, current, local_reader_counts_[i])));
  if (posix()) {
    std::lock_guard p(process_state_mutex_);
    if (process_state_.readers[i] != slot.owner)
      return Err(TolveError::internal("process-local reader slot released by non-owner"));
    process_state_.readers[i].reset();
  }
  --local_reader_counts_[i];
  return give_back_slot(i, slot.owner, false);
}

std::optional<SharedReaderSlot> MappedSharedWalCoordination::register_reader_for_snapshot(SharedOwnerRecord owner,
                                                                                          uint64_t max_frame) {
  {
    std::lock_guard l(local_lock_);
    std::lock_guard p(process_state_mutex_);
    auto it = process_state_.snapshot_registrations.find(max_frame);
    if (it != process_state_.snapshot_registrations.end()) {
      ++it->second.refcount;
      return it->second.slot;
    }
    // The resident slot, idle: publishing the snapshot is one store.
    if (resident_slot_ && !resident_busy_) {
      const uint32_t i = *resident_slot_;
      if (reader_owner(i) == owner.value) {
        word<uint64_t>(header_, READER_MAX_AT + 8 * size_t{i}).store(max_frame, std::memory_order_release);
        resident_busy_ = true;
        const SharedReaderSlot slot{i, max_frame, owner};
        process_state_.snapshot_registrations.emplace(max_frame, SharedReadMarkRegistration{slot, 1});
        return slot;
      }
    }
  }
  auto slot = claim_reader_slot(owner, max_frame);
  if (!slot) return std::nullopt;
  std::optional<SharedReaderSlot> other;
  {
    std::lock_guard l(local_lock_);
    std::lock_guard p(process_state_mutex_);
    auto [it, inserted] = process_state_.snapshot_registrations.try_emplace(max_frame, SharedReadMarkRegistration{*slot, 1});
    if (!inserted) {
      ++it->second.refcount;
      other = it->second.slot;
    } else if (!resident_slot_) {
      resident_slot_ = slot->slot_index;
      resident_busy_ = true;
    }
  }
  if (!other) return slot;
  // Another thread registered this max_frame meanwhile: share its slot.
  (void)unregister_reader(*slot);
  return other;
}

Result<void> MappedSharedWalCoordination::unregister_reader_for_snapshot(const SharedReaderSlot& slot) {
  {
    std::lock_guard l(local_lock_);
    std::lock_guard p(process_state_mutex_);
    auto it = process_state_.snapshot_registrations.find(slot.max_frame);
    if (it == process_state_.snapshot_registrations.end())
      return Err(TolveError::internal("shared snapshot registration missing for release"));
    if (it->second.slot.slot_index != slot.slot_index)
      return Err(TolveError::internal(fmt::format(
          "shared snapshot released with mismatched reader slot | published_slot_index={}, released_slot_index={}, "
          "max_frame={}",
          it->second.slot.slot_index, slot.slot_index, slot.max_frame)));
    if (it->second.refcount == 0) return Err(TolveError::internal("shared snapshot refcount underflow"));
    if (--it->second.refcount != 0) return {};
    process_state_.snapshot_registrations.erase(it);
    if (resident_slot_ == slot.slot_index && resident_busy_) {
      resident_busy_ = false;
      // Kept while other processes still find a free slot; given back when
      // the slots have run out, so that an idle process never starves a
      // reader of another.
      if (free_slot_bitmap() != 0 && reader_owner(slot.slot_index) == slot.owner.value) {
        word<uint64_t>(header_, READER_MAX_AT + 8 * size_t{slot.slot_index}).store(FREE, std::memory_order_release);
        return {};
      }
      resident_slot_.reset();
    }
  }
  return unregister_reader(slot);
}

// Both modes recognise a dead reader by its byte: a live one holds byte
// 3 + i. (Asking whether the owner's process id exists would take a reused
// id for the dead reader, and keep its slot claimed forever.)
Result<void> MappedSharedWalCoordination::reclaim_locked(uint32_t i, SharedOwnerRecord owner) {
  if (i >= SHARED_WAL_READER_SLOTS) return {};
  if (local_reader_counts_[i] != 0 || process_state_.readers[i]) return {};
  auto r = file_->shared_wal_try_lock_byte(reader_byte(i), true, posix());
  if (!r || !*r) return {};
  auto owner_word = word<uint64_t>(header_, READER_OWNER_AT + 8 * size_t{i});
  if (owner_word.load(std::memory_order_acquire) == owner.value) {
    owner_word.store(0, std::memory_order_release);
    word<uint64_t>(header_, READER_MAX_AT + 8 * size_t{i}).store(FREE, std::memory_order_release);
    set_bitmap_bit(i);
  }
  if (!file_->shared_wal_unlock_byte(reader_byte(i), posix()))
    return Err(TolveError::internal(posix() ? "failed to release shared WAL supplemental byte lock"
                                            : "failed to release reclaimed reader slot lock"));
  return {};
}

Result<void> MappedSharedWalCoordination::try_reclaim_dead_reader_owner(uint32_t slot_index, SharedOwnerRecord owner) {
  std::lock_guard l(local_lock_);
  std::lock_guard p(process_state_mutex_);
  return reclaim_locked(slot_index, owner);
}

Result<std::optional<uint64_t>> MappedSharedWalCoordination::min_active_reader_frame() {
  return min_active_reader_frame_except(std::nullopt);
}

Result<std::optional<uint64_t>> MappedSharedWalCoordination::min_active_reader_frame_except(
    std::optional<SharedReaderSlot> own) {
  std::lock_guard l(local_lock_);
  std::lock_guard p(process_state_mutex_);
  std::optional<uint64_t> best;
  for (uint32_t i = 0; i < SHARED_WAL_READER_SLOTS; ++i) {
    const uint64_t max = reader_max_frame(i);
    const uint64_t owner = reader_owner(i);
    if (max == FREE || (posix() && owner == 0)) continue;
    if (own && own->slot_index == i && local_reader_counts_[i] == 1) {
      auto it = process_state_.snapshot_registrations.find(own->max_frame);
      if (it != process_state_.snapshot_registrations.end() && it->second.slot.slot_index == i &&
          it->second.refcount == 1)
        continue;
    }
    bool active = local_reader_counts_[i] != 0 || process_state_.readers[i].has_value();
    if (!active) {
      auto r = file_->shared_wal_try_lock_byte(reader_byte(i), true, posix());
      if (!r) {
        if (!posix())
          return Err(TolveError::internal(fmt::format("failed probing shared WAL reader slot lock: {}",
                                                      r.error().to_string())));
        active = true;  // an error counts as held
      } else if (!*r) {
        active = true;
      } else {
        auto owner_word = word<uint64_t>(header_, READER_OWNER_AT + 8 * size_t{i});
        if (owner_word.load(std::memory_order_acquire) == owner) {
          owner_word.store(0, std::memory_order_release);
          word<uint64_t>(header_, READER_MAX_AT + 8 * size_t{i}).store(FREE, std::memory_order_release);
          set_bitmap_bit(i);
        }
        if (!file_->shared_wal_unlock_byte(reader_byte(i), posix()))
          return Err(TolveError::internal(posix() ? "failed to release shared WAL supplemental byte lock"
                                                  : "failed to release reclaimed reader slot lock"));
      }
    }
    if (active && (!best || max < *best)) best = max;
  }
  return best;
}

}  // namespace quarn_core::storage
