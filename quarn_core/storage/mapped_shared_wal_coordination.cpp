// Opening, validating and dropping the coordination file, its published
// header and its backfill proof. The frame index and the locks and reader
// slots live in mapped_shared_wal_frame_index.cpp and
// mapped_shared_wal_readers.cpp.
#include "quarn_core/storage/mapped_shared_wal_coordination.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "quarn_common/crc32c.h"
#include "quarn_common/utf8_fault.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/mapped_shared_wal_coordination_internal.h"
#include "quarn_core/storage/wal_lock.h"

namespace quarn_core::storage {

using namespace shm;

namespace {

// One open per canonical path and process: a second open would share the
// process's record locks with the first and, by closing its descriptor, drop
// them. Entries carry the process that made them: fork copies the map, and
// a child that inherits its parent's entries holds none of the locks they
// stand for, so they are not its own opens.
struct Registration {
  // The process that made the entry. It is compared with getpid() on open and on destruction, to
  // tell an entry copied by fork from one of this process's own.
  int pid = 0;
  // Set to 1 when the entry is made. A second open is refused rather than counted, so the
  // destructor's decrement takes it to 0 and erases the entry.
  uint64_t count = 0;
};
// A leaf: nothing else is taken under it.
quarn_common::Mutex registry_mutex;
// The map is allocated once and never deleted, so a mapping destroyed late in process exit still
// finds it alive.
std::map<std::filesystem::path, Registration>& registry() REQUIRES(registry_mutex) {
  static auto* r = new std::map<std::filesystem::path, Registration>();
  return *r;
}

std::filesystem::path canonical_coordination_path(std::string_view path) {
  std::error_code ec;
  // Resolves links and relative parts of what exists; a file not created yet
  // keeps its name after its canonical directory, which is what the path
  // resolves to once it exists.
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  // A failure to resolve does not fail the open; the path as given becomes the registry key
  // instead.
  if (ec) return std::filesystem::path(path);
  return p;
}

// True just for an I/O completion error carrying ENOENT. It lets open tell a file that is absent,
// which is a normal answer for open_existing, from a file that could not be opened.
bool is_not_found(const TolveError& e) {
  const CompletionError* ce = e.completion_error();
  return ce &&
         (ce->kind() == CompletionError::Kind::IOError || ce->kind() == CompletionError::Kind::ErrnoIOError) &&
         ce->error_number() == ENOENT;
}

}  // namespace

const char* debug_name(SharedWalCoordinationOpenMode m) {
  return m == SharedWalCoordinationOpenMode::Exclusive ? "Exclusive" : "MultiProcess";
}

const char* debug_name(SharedWalOwnershipMode m) {
  return m == SharedWalOwnershipMode::LinuxOfd ? "LinuxOfd" : "ProcessScopedFcntl";
}

// The process id fills the high 32 bits and a per-process counter the low 32. For pid 1000 the
// first record is (1000 << 32) | 1 = 4294967296001. The counter goes from 0xffffffff back to 1 and
// skips 0, so a record never equals 0, the value that marks an owner word as empty. That wrap is
// why this is a compare-and-swap loop and not a plain fetch_add; a failed exchange reloads id and
// the next value is worked out again.
SharedOwnerRecord SharedOwnerRecord::next_for_process() {
  static std::atomic<uint32_t> next{1};
  uint32_t id = next.load(std::memory_order_relaxed);
  while (!next.compare_exchange_weak(id, id == 0xffffffffu ? 1 : id + 1, std::memory_order_relaxed)) {
  }
  return {(static_cast<uint64_t>(static_cast<uint32_t>(::getpid())) << 32) | id};
}

std::string SharedOwnerRecord::debug() const { return fmt::format("SharedOwnerRecord({})", value); }

std::string SharedWalCoordinationHeader::debug() const {
  return fmt::format(
      "SharedWalCoordinationHeader {{ max_frame: {}, nbackfills: {}, transaction_count: {}, "
      "visibility_generation: {}, checkpoint_seq: {}, checkpoint_epoch: {}, page_size: {}, salt_1: {}, "
      "salt_2: {}, checksum_1: {}, checksum_2: {}, reader_slot_count: {} }}",
      max_frame, nbackfills, transaction_count, visibility_generation, checkpoint_seq, checkpoint_epoch,
      page_size, salt_1, salt_2, checksum_1, checksum_2, reader_slot_count);
}

std::string SharedReaderSlot::debug() const {
  return fmt::format("SharedReaderSlot {{ slot_index: {}, max_frame: {}, owner: {} }}", slot_index, max_frame,
                     owner.debug());
}

// Swaps a trailing "-wal" for "-qshm", or appends "-qshm" when there is no such ending:
// "data.db-wal" and "data.db" both give "data.db-qshm".
std::string coordination_path_for_wal_path(std::string_view wal_path) {
  std::string_view base = wal_path;
  if (base.size() > 3 && base.ends_with("-wal")) base.remove_suffix(4);
  return fmt::format("{}-qshm", base);
}

// ---------------------------------------------------------------------------
// Opening

Result<std::shared_ptr<MappedSharedWalCoordination>> MappedSharedWalCoordination::create_or_open(
    io::IO& io, std::string_view path, SharedWalOwnershipMode ownership) {
  // A null missing pointer is fine here, because open writes through it only when create is false.
  return open(io, path, true, ownership, nullptr);
}

// Has three outcomes: an error, an empty optional when the file does not exist, or the mapping. An
// existing file that is too short or fails validation is an error here and is not rebuilt, since
// create is false.
Result<std::optional<std::shared_ptr<MappedSharedWalCoordination>>> MappedSharedWalCoordination::open_existing(
    io::IO& io, std::string_view path, SharedWalOwnershipMode ownership) {
  bool missing = false;
  auto m = open(io, path, false, ownership, &missing);
  if (!m) return Err(std::move(m).error());
  // The object in m has no file and no header at this point; dropping it only takes its path out
  // of the registry.
  if (missing) return std::optional<std::shared_ptr<MappedSharedWalCoordination>>();
  return std::optional(std::move(*m));
}

// Works in a fixed order: claim the path in the registry, open the file, settle the open mode
// through byte 0, map the base, initialise or validate it, fall back to a shared hold, then map
// the index blocks. Each step relies on the one before. When create is false, missing must point
// to a bool.
Result<std::shared_ptr<MappedSharedWalCoordination>> MappedSharedWalCoordination::open(
    io::IO& io, std::string_view path, bool create, SharedWalOwnershipMode ownership, bool* missing) {
  if (quarn_common::utf8_fault(path))
    return Err(TolveError::internal("shared WAL coordination path is not valid UTF-8"));

  // The duplicate check comes before the file is opened: an open that
  // reached the file would find the process's own locks no obstacle, and
  // closing its descriptor would drop the first mapping's record locks.
  std::filesystem::path canonical = canonical_coordination_path(path);
  {
    // The lookup and the insert happen under one lock, so of two threads opening the same path at
    // once, one inserts and the other is refused.
    std::lock_guard g(registry_mutex);
    const int pid = static_cast<int>(::getpid());
    auto [it, inserted] = registry().try_emplace(canonical, Registration{pid, 1});
    if (!inserted && it->second.pid != pid) {
      it->second = Registration{pid, 1};  // the parent's, inherited by fork
      inserted = true;
    }
    if (!inserted)
      return Err(TolveError::internal(
          fmt::format("duplicate same-process shared WAL coordination open for '{}' is unsupported; callers must "
                      "reuse the existing Database/authority",
                      canonical.string())));
  }
  std::shared_ptr<MappedSharedWalCoordination> m(new MappedSharedWalCoordination());
  // The destructor needs both registration_ and opener_pid_ to erase the registry entry. They are
  // set before the first step that can fail, so a return below that drops m also frees the path
  // for a later open.
  m->registration_ = canonical;
  m->opener_pid_ = static_cast<int>(::getpid());
  m->ownership_mode_ = ownership;
  m->owner_record_ = SharedOwnerRecord::next_for_process();

  auto file = create ? io.open_shared_wal_file(path) : io.open_file(path, io::OpenFlags::NoLock(), false);
  if (!file) {
    if (!create && is_not_found(file.error())) {
      *missing = true;
      return m;  // dropped by the caller; only its registration is undone
    }
    return Err(std::move(file).error());
  }
  m->file_ = *file;
  io::File& f = *m->file_;
  const bool posix = m->posix();

  // Deciding the open mode. An exclusive hold on byte 0 is kept until the
  // file is initialised or validated and then converted in place to a shared
  // one: a concurrent opener waits for the shared lock and so never sees a
  // half-made file, and there is no moment without a hold in which a third
  // process could find itself alone.
  const uint64_t s1 = QTRY(f.size());
  const bool alone = QTRY(f.shared_wal_try_lock_byte(OPEN_BYTE, true, posix));
  bool exclusive_hold = false;
  if (!alone) {
    QTRY_VOID(f.shared_wal_lock_byte(OPEN_BYTE, false, posix));
    m->open_mode_ = SharedWalCoordinationOpenMode::MultiProcess;
  } else {
    auto s2 = f.size();
    if (!s2) {
      (void)f.shared_wal_unlock_byte(OPEN_BYTE, posix);
      return Err(std::move(s2).error());
    }
    // The file was short before the lock and full length after it, which is taken as another
    // opener having initialised it in between. This open then joins as MultiProcess, so a failed
    // validation is reported and the other opener's contents are not reset.
    if (s1 < SHARED_WAL_BASE_LEN && *s2 >= SHARED_WAL_BASE_LEN) {
      QTRY_VOID(f.shared_wal_lock_byte(OPEN_BYTE, false, posix));
      m->open_mode_ = SharedWalCoordinationOpenMode::MultiProcess;
    } else {
      exclusive_hold = true;
      m->open_mode_ = SharedWalCoordinationOpenMode::Exclusive;
    }
  }
  const bool exclusive = m->open_mode_ == SharedWalCoordinationOpenMode::Exclusive;
  // Later failures go through here so that byte 0 is given back before the error is returned.
  auto fail = [&](TolveError e) -> Result<std::shared_ptr<MappedSharedWalCoordination>> {
    (void)f.shared_wal_unlock_byte(OPEN_BYTE, posix);
    return Err(std::move(e));
  };

  // Read again because s1 may be out of date: while this open waited for the shared hold, the
  // holder of the exclusive one may have lengthened the file.
  auto size = f.size();
  if (!size) return fail(std::move(size).error());
  bool initialise = false;
  if (*size < SHARED_WAL_BASE_LEN) {
    // Only an open that may create and is alone may lengthen the file. Others report a short file
    // as corrupt, and nothing past its end is mapped or read.
    if (!create || !exclusive)
      return fail(TolveError::corrupt(
          fmt::format("shared WAL coordination file is smaller than the coordination header: got {}, minimum {}",
                      *size, SHARED_WAL_BASE_LEN)));
    if (auto r = f.shared_wal_set_len(SHARED_WAL_NEW_FILE_LEN); !r) return fail(std::move(r).error());
    *size = SHARED_WAL_NEW_FILE_LEN;
    initialise = true;
  }
  // Only the fixed-size base is mapped at first. The number of index blocks is stored in the
  // header, so it can be used only after the header has been initialised or validated.
  auto base = f.shared_wal_map(0, SHARED_WAL_BASE_LEN);
  if (!base) return fail(std::move(base).error());
  m->base_ = std::move(*base);
  m->header_ = m->base_->ptr();

  if (initialise) {
    m->initialize();
  } else if (auto v = m->validate_existing(*size); !v) {
    // A file that fails validation is thrown away and rebuilt only by a creating open that is
    // alone. With other processes attached, a reset would pull live locks, reader slots and index
    // entries from under them.
    if (!create || !exclusive) return fail(std::move(v).error());
    QDEBUG("re-initialising shared WAL coordination file '{}': {}", path, v.error().to_string());
    if (auto r = f.shared_wal_set_len(SHARED_WAL_NEW_FILE_LEN); !r) return fail(std::move(r).error());
    m->initialize();
  }
  // Done while byte 0 is still held exclusively, so no other opener is past the open step and
  // installing a proof. Whether anything was cleared makes no difference to the open, so the
  // result is ignored.
  if (create && exclusive) (void)m->sanitize_backfill_proof_for_exclusive_open();
  if (exclusive_hold) {
    if (auto r = f.shared_wal_lock_byte(OPEN_BYTE, false, posix); !r) return fail(std::move(r).error());
  }
  // The count was either set to 1 by initialize or checked against SHARED_WAL_MAX_BLOCKS by
  // validate_existing before it is used to map anything.
  const uint32_t blocks = word<uint32_t>(m->header_, BLOCK_COUNT_AT).load(std::memory_order_acquire);
  if (auto r = m->map_blocks(blocks); !r) return fail(std::move(r).error());
  return m;
}

// Must run under the exclusive hold on byte 0. Relaxed stores are enough because concurrent
// openers wait on that byte and do not look at the header until it is released to them. The layout
// constants written here are the ones validate_existing compares on later opens, so a change to
// one side needs the same change to the other.
void MappedSharedWalCoordination::initialize() {
  word<uint64_t>(header_, MAGIC_AT).store(MAGIC, std::memory_order_relaxed);
  word<uint32_t>(header_, VERSION_AT).store(VERSION, std::memory_order_relaxed);
  word<uint32_t>(header_, SLOT_COUNT_AT).store(SHARED_WAL_READER_SLOTS, std::memory_order_relaxed);
  word<uint32_t>(header_, BITMAP_WORDS_AT).store(1, std::memory_order_relaxed);
  word<uint32_t>(header_, BLOCK_CAPACITY_AT).store(SHARED_WAL_BLOCK_ENTRIES, std::memory_order_relaxed);
  word<uint32_t>(header_, HASH_SLOTS_AT).store(SHARED_WAL_HASH_SLOTS, std::memory_order_relaxed);
  word<uint32_t>(header_, MAX_BLOCKS_AT).store(SHARED_WAL_MAX_BLOCKS, std::memory_order_relaxed);
  // A new file starts with one block, not none: validate_existing refuses a block count of 0.
  word<uint32_t>(header_, BLOCK_COUNT_AT).store(1, std::memory_order_relaxed);
  word<uint32_t>(header_, CAPACITY_AT).store(SHARED_WAL_INDEX_CAPACITY, std::memory_order_relaxed);
  word<uint32_t>(header_, INDEX_LEN_AT).store(0, std::memory_order_relaxed);
  word<uint32_t>(header_, OVERFLOWED_AT).store(0, std::memory_order_relaxed);
  word<uint64_t>(header_, SEQUENCE_AT).store(0, std::memory_order_relaxed);
  clear_backfill_proof();
  // clear_backfill_proof stops just short of PROOF_END, so the word at that offset is zeroed
  // separately.
  word<uint32_t>(header_, PROOF_END).store(0, std::memory_order_relaxed);
  word<uint64_t>(header_, WRITER_OWNER_AT).store(0, std::memory_order_relaxed);
  word<uint64_t>(header_, CHECKPOINT_OWNER_AT).store(0, std::memory_order_relaxed);
  // All bits set goes with every reader slot being stored as FREE below: a new file has no
  // readers.
  word<uint64_t>(header_, BITMAP_AT).store(~uint64_t{0}, std::memory_order_relaxed);
  for (uint32_t i = 0; i < SHARED_WAL_READER_SLOTS; ++i) {
    // Slots are 8 bytes apart in both arrays, so slot 3 has its frame at READER_MAX_AT + 24 and
    // its owner at READER_OWNER_AT + 24.
    word<uint64_t>(header_, READER_MAX_AT + 8 * i).store(FREE, std::memory_order_relaxed);
    word<uint64_t>(header_, READER_OWNER_AT + 8 * i).store(0, std::memory_order_relaxed);
  }
  word<uint64_t>(header_, BACKFILL_REACH_AT).store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

// Checks run from identity to layout to contents: magic and version first, then the constants this
// build was compiled with, then the counts. Nothing is changed; the caller decides whether a
// failure is fatal or leads to a rebuild.
Result<void> MappedSharedWalCoordination::validate_existing(uint64_t size) const {
  auto u32 = [&](size_t at) { return word<uint32_t>(header_, at).load(std::memory_order_acquire); };
  if (word<uint64_t>(header_, MAGIC_AT).load(std::memory_order_acquire) != MAGIC)
    return Err(TolveError::corrupt("shared WAL coordination map magic mismatch"));
  if (u32(VERSION_AT) != VERSION)
    return Err(TolveError::corrupt(fmt::format("unsupported shared WAL coordination map version: {}", u32(VERSION_AT))));
  auto mismatch = [](const char* what, uint32_t got, uint32_t expected) {
    return Err(TolveError::corrupt(fmt::format("shared WAL coordination map {}: got {}, expected {}", what, got, expected)));
  };
  if (u32(SLOT_COUNT_AT) != SHARED_WAL_READER_SLOTS)
    return mismatch("slot count mismatch", u32(SLOT_COUNT_AT), SHARED_WAL_READER_SLOTS);
  if (u32(BLOCK_CAPACITY_AT) != SHARED_WAL_BLOCK_ENTRIES)
    return mismatch("frame index block capacity mismatch", u32(BLOCK_CAPACITY_AT), SHARED_WAL_BLOCK_ENTRIES);
  if (u32(HASH_SLOTS_AT) != SHARED_WAL_HASH_SLOTS)
    return mismatch("frame index hash slot count mismatch", u32(HASH_SLOTS_AT), SHARED_WAL_HASH_SLOTS);
  if (u32(MAX_BLOCKS_AT) != SHARED_WAL_MAX_BLOCKS)
    return mismatch("frame index max blocks mismatch", u32(MAX_BLOCKS_AT), SHARED_WAL_MAX_BLOCKS);
  const uint32_t blocks = u32(BLOCK_COUNT_AT);
  // Checked before the count is multiplied below, which keeps both the active capacity and the
  // expected file size within sane bounds.
  if (blocks < 1 || blocks > SHARED_WAL_MAX_BLOCKS)
    return Err(TolveError::corrupt(
        fmt::format("shared WAL coordination map frame index block count out of range: {}", blocks)));
  if (u32(CAPACITY_AT) != SHARED_WAL_INDEX_CAPACITY)
    return mismatch("frame index capacity mismatch", u32(CAPACITY_AT), SHARED_WAL_INDEX_CAPACITY);
  const uint32_t len = u32(INDEX_LEN_AT);
  if (len > SHARED_WAL_INDEX_CAPACITY)
    return Err(TolveError::corrupt(fmt::format(
        "shared WAL coordination map frame index length exceeds capacity: len={}, capacity={}", len,
        SHARED_WAL_INDEX_CAPACITY)));
  // Widened to 64 bits before multiplying so the product cannot wrap. The total capacity checked
  // above covers all possible blocks; this limit covers only those present, so with 2 blocks the
  // length may be at most 2 * SHARED_WAL_BLOCK_ENTRIES.
  const uint64_t active = uint64_t{SHARED_WAL_BLOCK_ENTRIES} * blocks;
  if (len > active)
    return Err(TolveError::corrupt(fmt::format(
        "shared WAL coordination map frame index length exceeds active block capacity: len={}, capacity={}", len,
        active)));
  // The size must match exactly. A shorter file would leave part of a block past its end, and a
  // longer one disagrees with its own block count.
  const uint64_t expected = base_len_ + SHARED_WAL_BLOCK_LEN * blocks;
  if (size != expected)
    return Err(TolveError::corrupt(
        fmt::format("shared WAL coordination file has unexpected size: got {}, expected {}", size, expected)));
  return {};
}

// ---------------------------------------------------------------------------
// Dropping

MappedSharedWalCoordination::MappedSharedWalCoordination() = default;

MappedSharedWalCoordination::~MappedSharedWalCoordination() {
  // A forked child dropping its copy of the parent's mapping: the locks and
  // slots it would release are the parent's, alive in the parent.
  if (opener_pid_ != static_cast<int>(::getpid())) return;
  // Without a mapped header the open failed early and no role or slot was taken. release_all runs
  // before registry_mutex is locked because it takes two other mutexes, and nothing may be taken
  // under the registry's.
  if (file_ && header_) release_all();
  if (registration_) {
    std::lock_guard g(registry_mutex);
    auto it = registry().find(*registration_);
    // The entry is this mapping's own; missing or zero would be a bug in the
    // registration itself, and a destructor has no one to report it to.
    if (it != registry().end() && it->second.pid == opener_pid_ && it->second.count > 0 &&
        --it->second.count == 0)
      registry().erase(it);
  }
  // Closing the file (when the last handle goes) ends the byte-0 hold.
}

// Gives back the roles and reader slots this mapping still holds. The local records are swapped
// for empty ones under local_lock_, so a second call finds nothing to release. That lock is
// dropped before process_state_mutex_ is taken; the two are not nested here.
void MappedSharedWalCoordination::release_all() {
  bool writer = false, checkpoint = false;
  std::array<uint64_t, SHARED_WAL_READER_SLOTS> counts{};
  {
    std::lock_guard g(local_lock_);
    std::swap(writer, writer_held_);
    std::swap(checkpoint, checkpoint_held_);
    std::swap(counts, local_reader_counts_);
  }
  std::lock_guard p(process_state_mutex_);
  // The owner word is cleared before the byte is unlocked. In the other order a new holder could
  // record itself first and then have its record wiped. In posix mode the word is cleared only if
  // it still names the expected owner: with 5 expected and 9 stored, 9 stays.
  auto release_role = [&](uint64_t byte, size_t owner_at, std::optional<SharedOwnerRecord>& holder) {
    if (posix()) {
      uint64_t expected = holder.value_or(owner_record_).value;
      (void)word<uint64_t>(header_, owner_at).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
      (void)file_->shared_wal_unlock_byte(byte, true);
      holder.reset();
    } else {
      word<uint64_t>(header_, owner_at).store(0, std::memory_order_release);
      (void)file_->shared_wal_unlock_byte(byte, false);
    }
  };
  if (writer) release_role(WRITER_BYTE, WRITER_OWNER_AT, process_state_.writer);
  if (checkpoint) release_role(CHECKPOINT_BYTE, CHECKPOINT_OWNER_AT, process_state_.checkpoint);
  for (uint32_t i = 0; i < SHARED_WAL_READER_SLOTS; ++i) {
    // A slot with a zero count is not held through this mapping and is left alone. One held
    // several times is still given back once.
    if (counts[i] == 0) continue;
    // Copied out before the reset on the next line, since giving the slot back needs to know its
    // owner.
    const SharedOwnerRecord owner = process_state_.readers[i].value_or(owner_record_);
    process_state_.readers[i].reset();
    (void)give_back_slot(i, owner, posix());
  }
  process_state_.snapshot_registrations.clear();
}

// Needs a mapped header, and may wait on a publication in progress because it takes a full header
// snapshot.
std::string MappedSharedWalCoordination::debug() const {
  const uint32_t blocks = mapped_count_.load(std::memory_order_acquire);
  return fmt::format(
      "MappedSharedWalCoordination {{ base_len: {}, owner_record: {}, ownership_mode: {}, mapped_blocks: {}, "
      "open_mode: {}, snapshot: {} }}",
      base_len_, owner_record_.debug(), debug_name(ownership_mode_), blocks, debug_name(open_mode_),
      read_header_snapshot().debug());
}

// ---------------------------------------------------------------------------
// Published header

namespace {

// How long a sequence may stay at one odd value before its publisher is
// taken for dead. A publication takes nanoseconds; a publisher killed
// between its two sequence stores would otherwise leave every reader and
// every later publisher spinning forever.
constexpr auto kAbandonedPublication = std::chrono::milliseconds(100);

// Tells a slow publisher from a dead one, for readers and publishers alike. Only an unchanged
// value counts: if the sequence moves from 7 to 9, the spin count and the clock start again.
// Callers pass odd values only, so the initial 0 never matches the first one.
class OddSequenceWait {
 public:
  // Waits a little; true once `seq` has stayed the same odd value too long.
  bool abandoned(uint64_t seq) {
    if (seq != seq_) {
      seq_ = seq;
      spins_ = 0;
      since_ = std::chrono::steady_clock::now();
      return false;
    }
    // The clock is read and the thread yields only on every 1024th repeat; the other calls just
    // spin. After the first call with a value, at least 1024 more are needed before the answer can
    // be true.
    if (++spins_ % 1024 != 0) {
      wal_spin_hint();
      return false;
    }
    std::this_thread::yield();
    return std::chrono::steady_clock::now() - since_ > kAbandonedPublication;
  }

 private:
  uint64_t seq_ = 0;  // even: nothing waited for yet
  uint64_t spins_ = 0;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace

// Relaxed loads that promise no consistent set by themselves. A caller must either recheck the
// sequence afterwards, as read_header_snapshot does, or hold the publication, as update_header
// does.
SharedWalCoordinationHeader MappedSharedWalCoordination::read_fields() const {
  SharedWalCoordinationHeader h;
  auto u64 = [&](size_t at) { return word<uint64_t>(header_, at).load(std::memory_order_relaxed); };
  auto u32 = [&](size_t at) { return word<uint32_t>(header_, at).load(std::memory_order_relaxed); };
  h.max_frame = u64(MAX_FRAME_AT);
  h.nbackfills = u64(NBACKFILLS_AT);
  h.transaction_count = u64(TX_COUNT_AT);
  h.visibility_generation = u64(VISIBILITY_AT);
  h.checkpoint_seq = u32(CKPT_SEQ_AT);
  h.checkpoint_epoch = u32(CKPT_EPOCH_AT);
  h.page_size = u32(PAGE_SIZE_AT);
  h.salt_1 = u32(SALT_1_AT);
  h.salt_2 = u32(SALT_2_AT);
  h.checksum_1 = u32(CHECKSUM_1_AT);
  h.checksum_2 = u32(CHECKSUM_2_AT);
  h.reader_slot_count = u32(SLOT_COUNT_AT);
  return h;
}

// Must run between begin_publication and end_publication. reader_slot_count is read by read_fields
// but not written here, so a change made to it in the struct has no effect on the file.
void MappedSharedWalCoordination::write_fields(const SharedWalCoordinationHeader& h) {
  auto u64 = [&](size_t at, uint64_t v) { word<uint64_t>(header_, at).store(v, std::memory_order_relaxed); };
  auto u32 = [&](size_t at, uint32_t v) { word<uint32_t>(header_, at).store(v, std::memory_order_relaxed); };
  u64(MAX_FRAME_AT, h.max_frame);
  u64(NBACKFILLS_AT, h.nbackfills);
  u64(TX_COUNT_AT, h.transaction_count);
  u64(VISIBILITY_AT, h.visibility_generation);
  u32(CKPT_SEQ_AT, h.checkpoint_seq);
  u32(CKPT_EPOCH_AT, h.checkpoint_epoch);
  u32(PAGE_SIZE_AT, h.page_size);
  u32(SALT_1_AT, h.salt_1);
  u32(SALT_2_AT, h.salt_2);
  u32(CHECKSUM_1_AT, h.checksum_1);
  u32(CHECKSUM_2_AT, h.checksum_2);
}

// Reads without a lock: note the sequence, copy the fields, and accept the copy only if the
// sequence has not moved. If it was 6 and a publisher has since made it 7 or 8, the copy may mix
// two headers and is read again.
SharedWalCoordinationHeader MappedSharedWalCoordination::read_header_snapshot() const {
  auto seq = word<uint64_t>(header_, SEQUENCE_AT);
  OddSequenceWait wait;
  for (;;) {
    const uint64_t before = seq.load(std::memory_order_acquire);
    const bool odd = (before & 1) != 0;
    // An odd value means a publication is under way, so the fields are not read yet. Once it
    // counts as abandoned, the loop falls through and accepts the fields as they were left,
    // provided the sequence still has that same odd value afterwards.
    if (odd && !wait.abandoned(before)) continue;
    SharedWalCoordinationHeader h = read_fields();
    // Keeps the field loads ahead of the second sequence load; without it the recheck could be
    // done before the fields were read and would prove nothing.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == before) {
      if (odd) QDEBUG("shared WAL header publication {} abandoned; reading what it left", before);
      return h;
    }
    wal_spin_hint();
  }
}

// Makes the sequence odd and returns that value, which the caller must hand to end_publication.
// The exchange also acts as the lock between publishers, in this process or another: from 6, one
// of them gets 7 and the rest wait. If 7 is abandoned, one of them moves it to 9 and ends at 10.
uint64_t MappedSharedWalCoordination::begin_publication() {
  auto seq = word<uint64_t>(header_, SEQUENCE_AT);
  OddSequenceWait wait;
  uint64_t e = seq.load(std::memory_order_relaxed);
  for (;;) {
    if ((e & 1) == 0) {
      // A failed exchange leaves the current value in e, so the loop goes on without loading it
      // again.
      if (seq.compare_exchange_weak(e, e + 1, std::memory_order_acquire, std::memory_order_relaxed)) return e + 1;
      continue;
    }
    // An abandoned publication is taken over: the sequence moves to the next
    // odd value, so a reader that began under the dead one retries.
    if (wait.abandoned(e) && seq.compare_exchange_strong(e, e + 2, std::memory_order_acquire)) {
      QDEBUG("shared WAL header publication {} abandoned; publishing over it", e);
      return e + 2;
    }
    e = seq.load(std::memory_order_relaxed);
  }
}

// The release store makes the fields visible before the even value that declares them complete.
void MappedSharedWalCoordination::end_publication(uint64_t writing) {
  word<uint64_t>(header_, SEQUENCE_AT).store(writing + 1, std::memory_order_release);
}

// Replaces the published fields with those of h, whatever they held before; update_header is the
// one to use when some must be kept.
void MappedSharedWalCoordination::publish_header(const SharedWalCoordinationHeader& h) {
  const uint64_t writing = begin_publication();
  // Keeps the odd sequence ahead of the field stores: a reader that picks up a new field also sees
  // the sequence move, and retries.
  std::atomic_thread_fence(std::memory_order_release);
  write_fields(h);
  end_publication(writing);
}

// The fields are read after the publication is claimed, so no other publisher's update is lost
// between read and write. The sequence stays odd while change runs, so change must be brief and
// must not call read_header_snapshot, publish_header or update_header on this file: they would
// wait on this very publication until it counted as abandoned.
void MappedSharedWalCoordination::update_header(
    const std::function<void(SharedWalCoordinationHeader&)>& change) {
  const uint64_t writing = begin_publication();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  SharedWalCoordinationHeader h = read_fields();
  change(h);
  write_fields(h);
  end_publication(writing);
}

// Reads a single word without the sequence check, so the value may come from a publication still
// in progress and need not match other fields read separately.
uint32_t MappedSharedWalCoordination::published_checkpoint_epoch() const {
  return word<uint32_t>(header_, CKPT_EPOCH_AT).load(std::memory_order_acquire);
}

uint32_t MappedSharedWalCoordination::frame_index_len() const {
  return word<uint32_t>(header_, INDEX_LEN_AT).load(std::memory_order_acquire);
}
uint32_t MappedSharedWalCoordination::frame_index_block_count() const {
  return word<uint32_t>(header_, BLOCK_COUNT_AT).load(std::memory_order_acquire);
}
bool MappedSharedWalCoordination::frame_index_overflowed() const {
  return word<uint32_t>(header_, OVERFLOWED_AT).load(std::memory_order_acquire) != 0;
}

// Tries to turn the shared hold on byte 0 into an exclusive one, which another process's shared
// hold prevents. A failed call also gives false. A true answer describes that moment only, since
// another process can open the file once the hold is shared again.
bool MappedSharedWalCoordination::only_process_with_file_open() const {
  auto alone = file_->shared_wal_try_lock_byte(OPEN_BYTE, true, posix());
  if (!alone || !*alone) return false;
  // Back to the shared hold every mapping keeps; this process holds the
  // byte exclusively, so the change is granted at once.
  if (!file_->shared_wal_lock_byte(OPEN_BYTE, false, posix())) return false;
  return true;
}

void MappedSharedWalCoordination::mark_untrusted(const TolveError& e) {
  std::lock_guard g(untrusted_mutex_);
  // The first error is kept and logged; later ones change nothing, so untrusted() reports the
  // original cause.
  if (!untrusted_) {
    QERROR("shared WAL coordination file no longer trusted: {}", e.to_string());
    untrusted_ = e;
  }
}

std::optional<TolveError> MappedSharedWalCoordination::untrusted() const {
  std::lock_guard g(untrusted_mutex_);
  return untrusted_;
}

// ---------------------------------------------------------------------------
// Backfill proof

namespace {

// The 52 bytes 116..167 with proof_state read as 1.
uint32_t proof_crc_of(uint8_t* header) {
  uint8_t bytes[52];
  for (size_t at = PROOF_STATE_AT; at < PROOF_CRC_AT; at += 4) {
    const uint32_t v = word<uint32_t>(header, at).load(std::memory_order_acquire);
    std::memcpy(bytes + (at - PROOF_STATE_AT), &v, 4);
  }
  const uint32_t one = 1;
  std::memcpy(bytes, &one, 4);
  return quarn_common::crc32c(bytes);
}

}  // namespace

// All copied header fields come from one snapshot, so the proof describes a single publication.
// With nbackfills 10 and max_frame 50 in the header, 10 to 50 are accepted, while 9 and 51 are
// refused. The proof is written to the mapping only; flushing the file is a separate call to sync.
Result<void> MappedSharedWalCoordination::install_backfill_proof(uint64_t nbackfills, DatabaseIdentity identity) {
  const SharedWalCoordinationHeader h = read_header_snapshot();
  if (nbackfills == 0) return Err(TolveError::internal("backfill proof requires positive nbackfills"));
  if (nbackfills < h.nbackfills || nbackfills > h.max_frame)
    return Err(TolveError::internal(fmt::format(
        "durable backfill proof requires nbackfills within the authoritative WAL range | nbackfills={}, "
        "authority_nbackfills={}, authority_max_frame={}",
        nbackfills, h.nbackfills, h.max_frame)));
  auto u64 = [&](size_t at, uint64_t v) { word<uint64_t>(header_, at).store(v, std::memory_order_release); };
  auto u32 = [&](size_t at, uint32_t v) { word<uint32_t>(header_, at).store(v, std::memory_order_release); };
  // Withdraws any earlier proof before its fields are overwritten. Until the state is set again at
  // the end, proof_well_formed returns false, so a process that dies halfway leaves no proof that
  // would be accepted.
  u32(PROOF_STATE_AT, 0);
  u64(PROOF_NBACKFILLS_AT, nbackfills);
  u64(PROOF_MAX_FRAME_AT, h.max_frame);
  u32(PROOF_CKPT_SEQ_AT, h.checkpoint_seq);
  u32(PROOF_PAGE_SIZE_AT, h.page_size);
  u32(PROOF_SALT_1_AT, h.salt_1);
  u32(PROOF_SALT_2_AT, h.salt_2);
  u32(PROOF_CHECKSUM_1_AT, h.checksum_1);
  u32(PROOF_CHECKSUM_2_AT, h.checksum_2);
  u32(PROOF_DB_PAGES_AT, identity.db_page_count);
  u32(PROOF_DB_CRC_AT, identity.db_header_crc);
  // Computed from the mapped bytes, so it has to come after the other fields are stored and before
  // the state is set.
  u32(PROOF_CRC_AT, proof_crc_of(header_));
  u32(PROOF_STATE_AT, 1);
  return {};
}

// Blocks until the flush has completed, and returns either a failure to start it or the failure it
// ended with.
Result<void> MappedSharedWalCoordination::sync(io::IO& io, io::FileSyncType sync_type) {
  io::Completion c = QTRY(file_->sync(io::Completion::new_sync(nullptr), sync_type));
  return io.wait_for_completion(std::move(c));
}

// Judges the proof by its own contents: state, ranges and checksum. Whether it fits the current
// WAL and database is for validate_backfill_proof to decide.
bool MappedSharedWalCoordination::proof_well_formed() const {
  auto u64 = [&](size_t at) { return word<uint64_t>(header_, at).load(std::memory_order_acquire); };
  auto u32 = [&](size_t at) { return word<uint32_t>(header_, at).load(std::memory_order_acquire); };
  const uint64_t nb = u64(PROOF_NBACKFILLS_AT);
  return u32(PROOF_STATE_AT) == 1 && nb >= 1 && nb <= u64(PROOF_MAX_FRAME_AT) && u32(PROOF_PAGE_SIZE_AT) != 0 &&
         u32(PROOF_CRC_AT) == proof_crc_of(header_);
}

// Every recorded field must equal the expected one. Because a proof may be installed ahead of the
// header, one made for 40 while the header says 10 fails against that header and passes once 40 is
// the expected nbackfills.
bool MappedSharedWalCoordination::validate_backfill_proof(const SharedWalCoordinationHeader& e,
                                                          DatabaseIdentity identity) const {
  if (!proof_well_formed()) return false;
  auto u64 = [&](size_t at) { return word<uint64_t>(header_, at).load(std::memory_order_acquire); };
  auto u32 = [&](size_t at) { return word<uint32_t>(header_, at).load(std::memory_order_acquire); };
  return u64(PROOF_MAX_FRAME_AT) == e.max_frame && u64(PROOF_NBACKFILLS_AT) == e.nbackfills &&
         u32(PROOF_CKPT_SEQ_AT) == e.checkpoint_seq && u32(PROOF_PAGE_SIZE_AT) == e.page_size &&
         u32(PROOF_SALT_1_AT) == e.salt_1 && u32(PROOF_SALT_2_AT) == e.salt_2 &&
         u32(PROOF_CHECKSUM_1_AT) == e.checksum_1 && u32(PROOF_CHECKSUM_2_AT) == e.checksum_2 &&
         u32(PROOF_DB_PAGES_AT) == identity.db_page_count && u32(PROOF_DB_CRC_AT) == identity.db_header_crc;
}

// Runs upwards from the state word, so the proof stops being valid with the first store.
void MappedSharedWalCoordination::clear_backfill_proof() {
  for (size_t at = PROOF_STATE_AT; at < PROOF_END; at += 4)
    word<uint32_t>(header_, at).store(0, std::memory_order_release);
}

// Returns true only if a proof was cleared. One that is well formed is kept even if it is out of
// date, because it is not compared with the header here.
bool MappedSharedWalCoordination::sanitize_backfill_proof_for_exclusive_open() {
  if (word<uint32_t>(header_, PROOF_STATE_AT).load(std::memory_order_acquire) == 0 || proof_well_formed())
    return false;
  clear_backfill_proof();
  return true;
}

}  // namespace quarn_core::storage
