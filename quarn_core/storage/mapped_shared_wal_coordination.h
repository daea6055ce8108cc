#pragma once
// MappedSharedWalCoordination: the "-qshm" coordination file that the
// processes of one multi-process database map in common. It carries what
// they must agree on without talking: the published state of the log, the
// owners of the writer and checkpoint locks, 64 reader slots that pin WAL
// frames, a persisted page-to-frame index and a durable backfill proof. The
// WAL file stays the truth; this file is rebuilt whenever it cannot be
// trusted.
//
// Layout (native byte order, used in place through the mapping):
//   0..4096          header (0..192) and reader registry (192..1224)
//   4096 + b*81920   frame-index block b (b < 64): 4096 entries of
//                    (u64 page, u64 frame), then 8192 u16 hash slots
// A new file is 86016 bytes: the base region and one block.
//
// Byte locks (one byte each): 0 open (shared while mapped, exclusive only
// while deciding the open mode and initialising), 1 writer, 2 checkpoint,
// 3 + i reader slot i. Only byte 0 is ever waited for; every other lock is
// tried and answered at once.
//
// Hostile input: the file is shared with other processes and survives
// crashes. Every count, length, hash slot and position read from it is
// checked against what is mapped before it is followed; damage is Corrupt
// (or a re-initialisation by an exclusive opener), never an access outside
// the mapping. A file shrunk by a foreign process under a live mapping is
// outside what any mapping can defend against.
//
// Resident reader slot: the first slot a mapping claims through
// register_reader_for_snapshot stays claimed between read transactions. Its
// byte stays held and its owner word set; while no read transaction uses it
// its max_frame word is FREE, so checkpoints and log restarts pass it by as
// they pass a free slot. The next read transaction of the process stores its
// max_frame there (then fences and checks the snapshot, as after a claim)
// without any lock call. The slot goes back to the bitmap when the mapping
// goes, or at the end of a read transaction that finds no free slot left
// for anyone else. A dead holder's byte is free, so its resident slot is
// reclaimed like any other dead reader's.
//
// Backfill reach (a word after the reader registry): the highest frame a
// checkpoint may have copied, or may be copying, into the database file in
// the current log generation. A reader whose snapshot ends below it would
// find pages newer than its snapshot in the database file. The rule pairs a
// store and a seq_cst fence on each side, so at least one side sees the
// other's store:
//   checkpoint: raise the reach to its candidate frame, fence, scan the
//     reader slots, lower the reach to max(reach before, safe frame) unless
//     it changed meanwhile, then copy frames up to the safe frame only;
//   reader: store its max_frame in its slot, fence, then check that the
//     published header is still its snapshot and that the reach is not
//     beyond its max_frame; on either failure it gives the slot back and
//     retries with a newer snapshot (which reaches the announced frame,
//     since a checkpoint never announces past the published max_frame).
// Either the scan sees the slot (the checkpoint stops at the snapshot) or
// the reader sees the raised reach (it does not read). The reach only
// falls at a log restart (to 0, after the scan found no reader) and when
// the file is rewritten from a scan of the log (to the backfilled frame):
// a checkpoint that failed part way leaves its reach, as the database file
// may hold what it copied.
// A log restart announces itself the same way, with the reach at
// SHARED_WAL_RESTARTING_REACH before its scan, and sets it to 0 only after
// it published the new generation; a reader loads the reach before the
// header, so a reach of 0 means it sees the new header. Every restart holds
// the writer lock: a RESTARTING reach while nobody holds it was left by a
// dead restarter, which readers ignore and the next writer clears. No
// checkpoint runs during a restart (a restart holds the checkpoint lock
// too), so any other reach beyond the published max_frame is damage, which
// readers ignore as well rather than retry until Busy.
//
// Lock order within a process: local_lock before the process-local state
// mutex; frame_index_lock before the mapped-blocks lock; the registry mutex
// alone. Record locks owned by the process never conflict with themselves, so
// in ProcessScopedFcntl mode the process-local state is what tells two
// holders in one process apart: every acquire records the holder there
// before trying the byte, every release checks it.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_common/mutex.h"
#include "quarn_core/result.h"

namespace quarn_core::io {
class IO;
class File;
class SharedWalMappedRegion;
enum class FileSyncType : uint8_t;
}  // namespace quarn_core::io

namespace quarn_core::storage {

inline constexpr uint32_t SHARED_WAL_READER_SLOTS = 64;
inline constexpr uint32_t SHARED_WAL_BLOCK_ENTRIES = 4096;
inline constexpr uint32_t SHARED_WAL_HASH_SLOTS = 8192;
inline constexpr uint32_t SHARED_WAL_MAX_BLOCKS = 64;
inline constexpr uint32_t SHARED_WAL_INDEX_CAPACITY = SHARED_WAL_BLOCK_ENTRIES * SHARED_WAL_MAX_BLOCKS;
inline constexpr uint64_t SHARED_WAL_BASE_LEN = 4096;
inline constexpr uint64_t SHARED_WAL_BLOCK_LEN = 81920;
inline constexpr uint64_t SHARED_WAL_NEW_FILE_LEN = SHARED_WAL_BASE_LEN + SHARED_WAL_BLOCK_LEN;
inline constexpr uint64_t SHARED_WAL_RESTARTING_REACH = ~uint64_t{0};

enum class SharedWalCoordinationOpenMode : uint8_t { Exclusive, MultiProcess };
// LinuxOfd: locks owned by the open file description, so two holders in one
// process exclude each other. ProcessScopedFcntl: POSIX record locks owned by
// the process. Mappings are created in ProcessScopedFcntl mode unless a
// caller asks otherwise.
enum class SharedWalOwnershipMode : uint8_t { LinuxOfd, ProcessScopedFcntl };
const char* debug_name(SharedWalCoordinationOpenMode m);
const char* debug_name(SharedWalOwnershipMode m);

// The process id in the high 32 bits, a per-process instance number in the
// low 32; 0 in the file means "no owner".
struct SharedOwnerRecord {
  uint64_t value = 0;
  // A fresh record of this process; the instance counter never hands out 0.
  static SharedOwnerRecord next_for_process();
  uint32_t pid() const { return static_cast<uint32_t>(value >> 32); }
  friend bool operator==(const SharedOwnerRecord&, const SharedOwnerRecord&) = default;
  std::string debug() const;
};

// One consistent snapshot of the published header.
struct SharedWalCoordinationHeader {
  uint64_t max_frame = 0;
  uint64_t nbackfills = 0;
  uint64_t transaction_count = 0;
  uint64_t visibility_generation = 0;
  uint32_t checkpoint_seq = 0;
  uint32_t checkpoint_epoch = 0;
  uint32_t page_size = 0;
  uint32_t salt_1 = 0;
  uint32_t salt_2 = 0;
  uint32_t checksum_1 = 0;
  uint32_t checksum_2 = 0;
  uint32_t reader_slot_count = 0;
  friend bool operator==(const SharedWalCoordinationHeader&, const SharedWalCoordinationHeader&) = default;
  std::string debug() const;
};

struct SharedReaderSlot {
  uint32_t slot_index = 0;
  uint64_t max_frame = 0;
  SharedOwnerRecord owner;
  friend bool operator==(const SharedReaderSlot&, const SharedReaderSlot&) = default;
  std::string debug() const;
};

// Local read transactions of one `max_frame` share one claimed slot.
struct SharedReadMarkRegistration {
  SharedReaderSlot slot;
  uint64_t refcount = 0;
};

// What the backfill proof knows of the database file: the page count of its
// header (big-endian at offset 28) and the CRC-32C of its first 100 bytes.
struct DatabaseIdentity {
  uint32_t db_page_count = 0;
  uint32_t db_header_crc = 0;
  friend bool operator==(const DatabaseIdentity&, const DatabaseIdentity&) = default;
};

// The process's own view of who holds what on one coordination file.
struct ProcessLocalOwnershipState {
  std::optional<SharedOwnerRecord> writer;
  std::optional<SharedOwnerRecord> checkpoint;
  std::array<std::optional<SharedOwnerRecord>, SHARED_WAL_READER_SLOTS> readers{};
  std::map<uint64_t, SharedReadMarkRegistration> snapshot_registrations;
};

class MappedSharedWalCoordination {
 public:
  // Creates the file when missing. An Exclusive opener repairs a short or
  // invalid file by re-initialising it; a MultiProcess opener refuses it.
  static Result<std::shared_ptr<MappedSharedWalCoordination>> create_or_open(
      io::IO& io, std::string_view path,
      SharedWalOwnershipMode ownership = SharedWalOwnershipMode::ProcessScopedFcntl);
  // None when the file does not exist; never initialises or repairs.
  static Result<std::optional<std::shared_ptr<MappedSharedWalCoordination>>> open_existing(
      io::IO& io, std::string_view path,
      SharedWalOwnershipMode ownership = SharedWalOwnershipMode::ProcessScopedFcntl);

  MappedSharedWalCoordination(const MappedSharedWalCoordination&) = delete;
  MappedSharedWalCoordination& operator=(const MappedSharedWalCoordination&) = delete;
  // Releases every lock and slot this mapping holds, then its registration.
  ~MappedSharedWalCoordination();

  SharedWalCoordinationOpenMode open_mode() const { return open_mode_; }
  SharedWalOwnershipMode ownership_mode() const { return ownership_mode_; }
  SharedOwnerRecord owner_record() const { return owner_record_; }
  std::string debug() const;

  // Published header (sequence protocol): readers retry while a publisher
  // writes and never see parts of two publications.
  SharedWalCoordinationHeader read_header_snapshot() const;
  void publish_header(const SharedWalCoordinationHeader& h);
  // Read, change and write the published header as one publication, so
  // that publishers in several processes never lose each other's fields.
  void update_header(const std::function<void(SharedWalCoordinationHeader&)>& change);
  // The published checkpoint_epoch, one load outside the sequence protocol.
  uint32_t published_checkpoint_epoch() const;

  uint32_t frame_index_len() const;
  uint32_t frame_index_block_count() const;
  bool frame_index_overflowed() const;

  // Frame index. Frames are recorded by the writer-lock holder only.
  Result<void> ensure_mapped_frame_index_blocks(uint32_t count);
  Result<void> record_frame(uint64_t page, uint64_t frame);
  // Grows and maps the blocks that recording the frames after `max_frame -
  // new_frames`, up to `max_frame`, will fill, so that recording them grows
  // nothing. As far as the index reaches: frames past its capacity go
  // unrecorded anyway.
  Result<void> reserve_frames(uint64_t max_frame, uint64_t new_frames);
  // Keeps the entries of frames <= `frame`.
  Result<void> rollback_frames(uint64_t frame);
  // The newest recorded frame of `page` at or below `hi`, when it is >= `lo`.
  Result<std::optional<uint64_t>> find_latest_frame(uint64_t page, uint64_t lo, uint64_t hi) const;
  // Per page its newest frame at or below `hi`, kept when >= `lo`; by page.
  Result<std::vector<std::pair<uint64_t, uint64_t>>> iter_latest_frames(uint64_t lo, uint64_t hi) const;
  void discard_durable_frame_index_for_exclusive_rebuild();
  // The recorded (frame, page) entries with lo <= frame <= hi, in frame order.
  Result<std::vector<std::pair<uint64_t, uint64_t>>> frames_in_range(uint64_t lo, uint64_t hi) const;

  // Writer and checkpoint locks: tried, never waited for.
  bool try_acquire_writer(SharedOwnerRecord owner);
  Result<void> release_writer(SharedOwnerRecord owner);
  bool try_acquire_checkpoint(SharedOwnerRecord owner);
  Result<void> release_checkpoint(SharedOwnerRecord owner);
  Result<bool> writer_or_checkpoint_lock_active() const;
  Result<bool> writer_lock_active() const;
  // Probes by taking the byte and releasing it at once. With locks owned by
  // the process, probing a byte this process holds would release it: say
  // so with `held_by_this_mapping`.
  Result<bool> byte_lock_is_held(uint64_t byte, bool held_by_this_mapping) const;
  uint64_t writer_owner() const;
  uint64_t checkpoint_owner() const;

  // Reader slots.
  std::optional<SharedReaderSlot> claim_reader_slot(SharedOwnerRecord owner, uint64_t max_frame);
  Result<void> unregister_reader(const SharedReaderSlot& slot);
  // Shares one slot among the local readers of one max_frame: the first
  // registration claims a slot, later ones count up; none when no slot is free.
  std::optional<SharedReaderSlot> register_reader_for_snapshot(SharedOwnerRecord owner, uint64_t max_frame);
  Result<void> unregister_reader_for_snapshot(const SharedReaderSlot& slot);
  Result<void> try_reclaim_dead_reader_owner(uint32_t slot_index, SharedOwnerRecord owner);
  Result<std::optional<uint64_t>> min_active_reader_frame();
  // The same, not counting `own` when it is the slot of one reader of this
  // process alone (the caller's own read transaction).
  Result<std::optional<uint64_t>> min_active_reader_frame_except(std::optional<SharedReaderSlot> own);
  // Raw registry words, for callers that scan for dead readers.
  uint64_t reader_max_frame(uint32_t slot_index) const;
  uint64_t reader_owner(uint32_t slot_index) const;
  uint64_t free_slot_bitmap() const;

  // Whether no other process has the file open: byte 0 taken exclusively
  // without waiting, then turned back into this mapping's shared hold.
  bool only_process_with_file_open() const;

  // A breach of the file's bookkeeping makes it untrusted for this mapping:
  // the first error is kept and reported by every later operation that can
  // fail, until the database is opened again.
  void mark_untrusted(const TolveError& e);
  std::optional<TolveError> untrusted() const;

  // Backfill reach (see the header comment). Raises the reach to at least
  // `frame`, then fences; returns the reach before.
  uint64_t announce_backfill(uint64_t frame);
  // After the slot scan: lowers the reach from `announced` to
  // max(`before`, `safe`), unless another store changed it meanwhile.
  void settle_backfill(uint64_t before, uint64_t announced, uint64_t safe);
  uint64_t backfill_reach() const;
  void set_backfill_reach(uint64_t frame);
  // For the writer-lock holder: a reach beyond the published max_frame (a
  // dead restarter's mark, or damage) becomes that max_frame.
  void clear_dead_restart_reach();

  // Backfill proof.
  Result<void> install_backfill_proof(uint64_t nbackfills, DatabaseIdentity identity);
  // Syncs the file after installing, for a proof that must survive a crash.
  Result<void> sync(io::IO& io, io::FileSyncType sync_type);
  bool validate_backfill_proof(const SharedWalCoordinationHeader& expected, DatabaseIdentity identity) const;
  void clear_backfill_proof();
  // Clears a malformed proof; true when it did.
  bool sanitize_backfill_proof_for_exclusive_open();

 private:
  struct Block {
    std::unique_ptr<io::SharedWalMappedRegion> region;
    uint8_t* entries = nullptr;
    uint8_t* hash = nullptr;
  };

  // Out of line: a Block's region is complete only there.
  MappedSharedWalCoordination();
  static Result<std::shared_ptr<MappedSharedWalCoordination>> open(io::IO& io, std::string_view path,
                                                                   bool create, SharedWalOwnershipMode ownership,
                                                                   bool* missing);
  bool posix() const { return ownership_mode_ == SharedWalOwnershipMode::ProcessScopedFcntl; }
  void initialize();
  SharedWalCoordinationHeader read_fields() const;
  void write_fields(const SharedWalCoordinationHeader& h);
  // Takes the sequence to an odd value; returns it.
  uint64_t begin_publication();
  void end_publication(uint64_t writing);
  Result<void> validate_existing(uint64_t size) const;
  bool proof_well_formed() const;
  // Maps blocks up to `count` (at most 64); a block the file does not
  // reach yet is Corrupt rather than a mapping that faults when touched.
  Result<void> map_blocks(uint32_t count) const;
  // The entries a lookup may visit, min(len, capacity), with their blocks
  // mapped.
  Result<uint64_t> searchable_entries() const;
  uint64_t entry_page(uint64_t e) const;
  uint64_t entry_frame(uint64_t e) const;
  // The number of entries whose frame is at most `hi`, by binary search
  // (entries are in frame order).
  uint64_t count_at_or_below(uint64_t n, uint64_t hi) const;
  Result<void> record_frame_locked(uint64_t page, uint64_t frame, uint64_t e) REQUIRES(frame_index_lock_);
  // One more block, under frame_index_lock_; false when the file or the
  // mapping cannot grow.
  bool grow_blocks_locked(uint32_t count) REQUIRES(frame_index_lock_);
  void rebuild_hash(uint32_t block, uint32_t entries);
  // Which of this mapping's role flags (writer_held_, checkpoint_held_) a
  // role call reads and sets, under local_lock_.
  using HeldFlag = bool MappedSharedWalCoordination::*;
  bool try_acquire_role(uint64_t byte, size_t owner_offset, HeldFlag held,
                        std::optional<SharedOwnerRecord> ProcessLocalOwnershipState::*holder,
                        SharedOwnerRecord owner);
  Result<void> release_role(uint64_t byte, size_t owner_offset, HeldFlag held,
                            std::optional<SharedOwnerRecord> ProcessLocalOwnershipState::*holder,
                            SharedOwnerRecord owner, const char* role);
  // Gives slot i back in the file: owner and max reset while byte 3 + i is
  // held, the byte released, the bitmap bit set last.
  Result<void> give_back_slot(uint32_t i, SharedOwnerRecord owner, bool compare_owner);
  void set_bitmap_bit(uint32_t i);
  // Frees slot i when its byte is free and its owner is still `owner`; the
  // caller holds local_lock_ and the process-local state.
  Result<void> reclaim_locked(uint32_t i, SharedOwnerRecord owner) REQUIRES(local_lock_, process_state_mutex_);
  void release_all();

  std::shared_ptr<io::File> file_;
  std::unique_ptr<io::SharedWalMappedRegion> base_;
  uint8_t* header_ = nullptr;
  // Locks, outermost first: local_lock_, then process_state_mutex_; and
  // frame_index_lock_, then map_mutex_. They come last in the storage
  // order: after the log's (wal.h, wal_file_shared.h) and the coordination's
  // active_reader_mutex_ (shm_wal_coordination.h); nothing here calls out
  // to a lock of those. A byte lock other than byte 0 is only tried, never
  // waited for, under them.
  mutable quarn_common::Mutex frame_index_lock_;
  mutable quarn_common::Mutex process_state_mutex_ ACQUIRED_AFTER(local_lock_);
  ProcessLocalOwnershipState process_state_ GUARDED_BY(process_state_mutex_);
  uint64_t base_len_ = SHARED_WAL_BASE_LEN;
  SharedOwnerRecord owner_record_;
  // Blocks are mapped lazily, by readers too, and never unmapped before the
  // mapping goes: a block below mapped_count_ is read without a lock.
  mutable quarn_common::Mutex map_mutex_ ACQUIRED_AFTER(frame_index_lock_);
  mutable std::array<Block, SHARED_WAL_MAX_BLOCKS> blocks_;  // written under map_mutex_
  mutable std::atomic<uint32_t> mapped_count_{0};
  mutable quarn_common::Mutex local_lock_;
  bool writer_held_ GUARDED_BY(local_lock_) = false;
  bool checkpoint_held_ GUARDED_BY(local_lock_) = false;
  std::array<uint64_t, SHARED_WAL_READER_SLOTS> local_reader_counts_ GUARDED_BY(local_lock_){};
  // The slot kept between read transactions (see the header comment), and
  // whether a registration uses it now.
  std::optional<uint32_t> resident_slot_ GUARDED_BY(local_lock_);
  bool resident_busy_ GUARDED_BY(local_lock_) = false;
  SharedWalOwnershipMode ownership_mode_ = SharedWalOwnershipMode::ProcessScopedFcntl;
  SharedWalCoordinationOpenMode open_mode_ = SharedWalCoordinationOpenMode::Exclusive;
  std::optional<std::filesystem::path> registration_;
  // The process that opened the mapping; a child forked after the open
  // inherits the object but none of its record locks, and must neither
  // release them nor drop the parent's registration.
  int opener_pid_ = 0;
  mutable quarn_common::Mutex untrusted_mutex_;
  std::optional<TolveError> untrusted_ GUARDED_BY(untrusted_mutex_);
};

// The coordination file of a WAL path: without a trailing "-wal" (when the
// path is longer than 3 bytes), followed by "-qshm".
std::string coordination_path_for_wal_path(std::string_view wal_path);

}  // namespace quarn_core::storage
