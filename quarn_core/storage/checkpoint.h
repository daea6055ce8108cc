#pragma once
// Checkpoint types: the four modes, the locks a running checkpoint holds, its
// result, the batch of page images it writes into the database file, and the
// per-connection progress of the resumable copy.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_common/mutex.h"
#include "quarn_core/io/clock.h"
#include "quarn_core/io/completion.h"
#include "quarn_core/result.h"
#include "quarn_core/io/buffer.h"

namespace quarn_core::storage {

class WalCoordination;

struct CheckpointMode {
  enum class Kind : uint8_t { Passive = 0, Full = 1, Restart = 2, Truncate = 3 };
  Kind kind = Kind::Passive;
  // Passive: the highest frame to copy. Truncate: Busy without copying when
  // the safe frame lies above it.
  std::optional<uint64_t> upper_bound_inclusive;

  static CheckpointMode passive(std::optional<uint64_t> b = std::nullopt) { return {Kind::Passive, b}; }
  static CheckpointMode full() { return {Kind::Full, std::nullopt}; }
  static CheckpointMode restart() { return {Kind::Restart, std::nullopt}; }
  static CheckpointMode truncate(std::optional<uint64_t> b = std::nullopt) { return {Kind::Truncate, b}; }
  // "passive", "full", "restart" or "truncate" in any ASCII case.
  static std::optional<CheckpointMode> parse(std::string_view name);
  bool restarts() const { return kind == Kind::Restart || kind == Kind::Truncate; }
  std::string debug() const;
};

// The locks of a running checkpoint as one value: the checkpoint lock and
// read lock 0, plus the write lock for Writer. Destroying it releases them.
class CheckpointLocks {
 public:
  enum class Kind : uint8_t { Writer = 0, Read0 = 1 };
  CheckpointLocks(Kind k, std::shared_ptr<WalCoordination> c) : kind_(k), coordination_(std::move(c)) {}
  CheckpointLocks(CheckpointLocks&& o) noexcept = default;
  CheckpointLocks& operator=(CheckpointLocks&& o) noexcept;
  CheckpointLocks(const CheckpointLocks&) = delete;
  CheckpointLocks& operator=(const CheckpointLocks&) = delete;
  ~CheckpointLocks() { release(); }

  Kind kind() const { return kind_; }
  bool holds_writer() const { return kind_ == Kind::Writer; }
  std::string debug() const { return holds_writer() ? "Writer" : "Read0"; }

 private:
  void release();
  Kind kind_;
  std::shared_ptr<WalCoordination> coordination_;
};

struct CheckpointResult {
  uint64_t wal_max_frame = 0;
  uint64_t wal_total_backfilled = 0;
  uint64_t wal_checkpoint_backfilled = 0;
  std::optional<CheckpointLocks> maybe_guard;
  bool db_truncate_sent = false;
  bool db_sync_sent = false;
  bool wal_truncate_sent = false;
  bool wal_sync_sent = false;

  // Every copied frame is the whole log.
  bool everything_backfilled() const { return wal_max_frame == wal_total_backfilled; }
  std::string debug() const;
};

// Page images waiting to be written into the database file, by page number,
// with the number of runs of consecutive page numbers kept current.
class BackfillBatch {
 public:
  void insert(uint64_t page, io::BufferRef buf);
  size_t len() const { return pages_.size(); }
  bool empty() const { return pages_.empty(); }
  size_t runs() const { return runs_; }
  const std::map<uint64_t, io::BufferRef>& pages() const { return pages_; }
  void clear() {
    pages_.clear();
    runs_ = 0;
  }

 private:
  std::map<uint64_t, io::BufferRef> pages_;
  size_t runs_ = 0;
};

// One log read of a checkpoint: its completion fills the slot.
struct InflightRead {
  struct Slot {
    quarn_common::Mutex mu;  // a leaf
    io::BufferRef buf GUARDED_BY(mu);
  };
  std::shared_ptr<Slot> slot;
  io::Completion completion;
  uint64_t page_id = 0;
};

// One database write batch; `done` is set when all its writes completed and
// `err` keeps the first failure.
struct InflightBackfill {
  struct State {
    std::atomic<bool> done{false};
    quarn_common::Mutex mu;  // a leaf
    std::optional<CompletionError> err GUARDED_BY(mu);
    void set_error_once(const CompletionError& e) {
      std::lock_guard g(mu);
      if (!err) err = e;
    }
    std::optional<CompletionError> error() {
      std::lock_guard g(mu);
      return err;
    }
  };
  std::shared_ptr<State> state;
};

enum class CheckpointState : uint8_t { Start, Processing, DetermineResult, Finalize };

// The pages a checkpoint reads from the log before writing them to the
// database file: their buffers are memory beyond the page cache, so a
// batch stays small (256 KiB of 4 KiB pages); larger batches save little
// more than a few calls.
inline constexpr size_t CHECKPOINT_BATCH_PAGES = 64;
inline constexpr size_t CHECKPOINT_MAX_PENDING_READS = 64;
inline constexpr size_t CHECKPOINT_MAX_INFLIGHT_WRITES = 64;

struct OngoingCheckpoint {
  io::MonotonicInstant started_at;
  BackfillBatch backfill_batch;
  CheckpointState state = CheckpointState::Start;
  std::optional<CheckpointResult> result;  // held in Finalize
  std::vector<InflightRead> pending_reads;
  std::vector<InflightBackfill> inflight_writes;
  // The pages still to copy come from the log's frame index a few at a
  // time, in frame order: `next_frame` is where the index is asked next and
  // `window` holds what it answered, (page, frame), from `window_pos` on. A
  // list of every page to copy would take 16 bytes a page beside the index
  // for as long as the copy runs.
  std::vector<std::pair<uint64_t, uint64_t>> window;
  size_t window_pos = 0;
  uint64_t next_frame = 0;
  uint64_t min_frame = 0;
  uint64_t max_frame = 0;

  // Every page of the range was handed out.
  bool all_listed() const { return window_pos >= window.size() && next_frame > max_frame; }

  // Forgets every page image and outstanding request of a run, so that no
  // later run can write images of an abandoned one.
  void reset();
  std::string debug() const;
};

// What the checkpoint needs from the pager: page images it already holds for
// a frame, and the vectored write of a batch into the database file. When
// every write of the batch has completed the batch's `done` is set; the
// first failure goes to its error slot.
class CheckpointPager {
 public:
  virtual ~CheckpointPager() = default;
  virtual Result<std::optional<io::BufferRef>> cache_get_for_checkpoint(uint64_t page, uint64_t frame,
                                                                    uint32_t epoch) = 0;
  virtual Result<std::vector<io::Completion>> write_pages_vectored(
      const BackfillBatch& batch, std::shared_ptr<InflightBackfill::State> state) = 0;
  // Whether write_pages_now takes the copy: the pages are stored as they
  // are and the file is written within the call. The checkpoint then reads
  // each frame into a buffer it reuses and writes runs of consecutive pages
  // at once, with no batch, buffer or completion per page.
  virtual bool writes_pages_now() { return false; }
  // The images of consecutive pages from `first_page`, page-sized each,
  // written into the database file before returning.
  virtual Result<void> write_pages_now(uint64_t first_page, std::span<const std::span<const uint8_t>> images) {
    (void)first_page;
    (void)images;
    return Err(TolveError::internal("this pager writes its pages through batches"));
  }
};

}  // namespace quarn_core::storage
