#include "quarn_core/storage/wal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "quarn_core/coding.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/sync_io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/wal_authority_reuse.h"

namespace quarn_core::storage {

namespace {

uint32_t decode_page_size(uint32_t p) { return p == 1 ? 65536u : p; }

// The log's header names its own page size; a log whose pages do not fit the
// database (a file from elsewhere, or a damaged header that still checks
// out) must not hand pages of another size to the pager or the cipher.
Result<void> check_frame_page_size(const BufferPool& pool, uint64_t wal_page_size) {
  if (pool.page_size_set() && pool.page_size() != wal_page_size)
    return Err(TolveError::corrupt(fmt::format("WAL page size {} differs from the database page size {}",
                                               wal_page_size, pool.page_size())));
  return {};
}

// Decrypts one stored page image; an image of another size than the
// cipher's pages is refused like one that fails authentication.
Result<std::vector<uint8_t>> decrypt_frame_image(const EncryptionContext& enc, std::span<const uint8_t> image,
                                                 uint64_t page_idx) {
  if (image.size() != enc.page_size())
    return Err(TolveError::internal(fmt::format("page of {} bytes read under a cipher for {}-byte pages",
                                                image.size(), enc.page_size())));
  return enc.decrypt_page(image, page_idx);
}

}  // namespace

Result<io::Completion> begin_read_wal_frame(const io::FileRef& file, uint64_t offset, const BufferPool& pool,
                                            size_t page_size, io::ReadCallback callback, uint64_t page_idx,
                                            const IOContext& ctx, io::BufferRef buffer) {
  QTRACE("begin_read_wal_frame(offset={}, page_idx={})", offset, page_idx);
  QTRY_VOID(check_frame_page_size(pool, page_size));
  io::BufferRef buf =
      buffer && buffer->len() == page_size ? std::move(buffer) : pool.allocate_for_read(page_size);
  io::ReadCallback cb;
  switch (ctx.kind()) {
    case IOContext::Kind::None:
      cb = std::move(callback);
      break;
    case IOContext::Kind::Encryption: {
      auto enc = ctx.encryption_context();
      cb = [enc, page_idx, inner = std::move(callback)](io::ReadOutcome o) mutable -> std::optional<CompletionError> {
        if (!o) return inner(std::move(o));
        auto& [b, n] = *o;
        // A short read is the caller's to report; there is no whole image.
        if (n <= 0 || static_cast<size_t>(n) != b->len()) return inner(std::move(o));
        auto plain = decrypt_frame_image(*enc, b->as_slice(), page_idx);
        if (!plain) {
          QERROR("Failed to decrypt WAL frame data for page_idx={}: {}", page_idx, plain.error().to_string());
          auto e = CompletionError::decryption(page_idx);
          (void)inner(std::unexpected(e));
          return e;
        }
        std::copy(plain->begin(), plain->end(), b->as_mut_ptr());
        return inner(std::move(o));
      };
      break;
    }
    case IOContext::Kind::Checksum:
      cb = [page_idx, inner = std::move(callback)](io::ReadOutcome o) mutable -> std::optional<CompletionError> {
        if (!o) return inner(std::move(o));
        if (o->second <= 0) {
          QTRACE("Read page {} with {} bytes", page_idx, o->second);
          return inner(std::move(o));
        }
        auto e = CompletionError::checksum_not_enabled();
        QERROR("Failed to verify checksum for page_id={}: {}", page_idx, e.to_string());
        (void)inner(std::unexpected(e));
        return e;
      };
      break;
  }
  return file->pread(offset, io::Completion::new_read(buf, std::move(cb)));
}

std::pair<WalChecksum, io::BufferRef> prepare_wal_frame(const BufferPool& pool, const WalHeader& header, WalChecksum prev,
                                                   uint32_t page_size, uint32_t page_no, uint32_t db_size,
                                                   std::span<const uint8_t> image) {
  // The header and an image of the whole page cover every byte of the
  // frame: zeroing it first would cost a page of memset per frame.
  const bool whole = image.size() == page_size;
  io::BufferRef fb = io::make_buffer(pool.allocate(page_size + WAL_FRAME_HEADER_SIZE, !whole));
  WalChecksum c = encode_wal_frame(fb->as_mut_slice(), header, prev, page_no, db_size, image);
  QTRACE("prepare_wal_frame: page_no={}", page_no);
  return {c, std::move(fb)};
}

namespace {
// The header of a frame written straight from its page's buffer: the write
// takes the header and the page's own bytes side by side, so no page is
// copied into a frame image, and the page's buffer, referenced by the write,
// stays alive until it completes.
//
// A commit writes a header for every page it changed, some twenty-five for
// one small row in a few indexes, and making each header's buffer took as
// long as its page's checksum. The headers of writes that have completed
// are taken again instead: a buffer that nothing but this list holds is
// free. The list is the thread's, so no other thread can take a reference
// to a buffer between the count read and its reuse; the acquire fence
// orders the new bytes after the last write's read of the old ones. Every
// byte of a header is written anew by its encoder.
io::BufferRef frame_header_buffer() {
  constexpr size_t kMaxSpares = 256;
  struct Spares {
    std::vector<io::BufferRef> bufs;
    size_t next = 0;  // the oldest handed out: writes complete in about the order they are made
  };
  thread_local Spares spares;
  if (!spares.bufs.empty()) {
    io::BufferRef& oldest = spares.bufs[spares.next];
    if (oldest.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      spares.next = (spares.next + 1) % spares.bufs.size();
      return oldest;
    }
  }
  io::BufferRef b = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(WAL_FRAME_HEADER_SIZE)));
  if (spares.bufs.size() < kMaxSpares) {
    // Placed just before the oldest, it is the newest in the ring's order.
    spares.bufs.insert(spares.bufs.begin() + static_cast<std::ptrdiff_t>(spares.next), b);
    spares.next = (spares.next + 1) % spares.bufs.size();
  }
  return b;
}
}  // namespace

Result<io::Completion> begin_write_wal_header(const io::FileRef& file, const WalHeader& header,
                                              std::shared_ptr<std::atomic<bool>> short_write) {
  QDEBUG("begin_write_wal_header");
  auto bytes = encode_wal_header(header);
  io::BufferRef buf = io::make_buffer(io::Buffer::new_temporary(WAL_HEADER_SIZE));
  std::copy(bytes.begin(), bytes.end(), buf->as_mut_ptr());
  short_write->store(false);
  auto c = io::Completion::new_write([short_write](io::WriteOutcome o) {
    if (o && *o != static_cast<int32_t>(WAL_HEADER_SIZE)) {
      QERROR("WAL header write wrote {} bytes instead of 32", *o);
      short_write->store(true);
    }
  });
  return file->pwrite(0, buf, std::move(c));
}

WalFile::WalFile(std::shared_ptr<io::IO> io, WalCoordinationRef coordination,
                 std::pair<WalChecksum, uint64_t> position, std::shared_ptr<BufferPool> buffer_pool)
    : io_(std::move(io)),
      coordination_(std::move(coordination)),
      buffer_pool_(std::move(buffer_pool)),
      last_checksum_(pack_checksum(position.first)),
      syncing_(std::make_shared<std::atomic<bool>>(false)),
      header_short_write_(std::make_shared<std::atomic<bool>>(false)),
      dirty_(std::make_shared<std::atomic<bool>>(false)),
      max_frame_(position.second) {
  ongoing_.started_at = io_->current_time_monotonic();
}

WalFile::~WalFile() {
  // A handle dropped mid-transaction must not leave lock words held.
  if (holds_write_lock()) (void)end_write_tx();
  end_read_tx();
  std::lock_guard g(guard_mu_);
  checkpoint_guard_.reset();
}

std::shared_ptr<WalFile> WalFile::new_with_coordination(std::shared_ptr<io::IO> io,
                                                        WalCoordinationRef coordination,
                                                        std::pair<WalChecksum, uint64_t> position,
                                                        std::shared_ptr<BufferPool> buffer_pool) {
  return std::make_shared<WalFile>(std::move(io), std::move(coordination), position,
                                   std::move(buffer_pool));
}

std::shared_ptr<WalFile> WalFile::new_(std::shared_ptr<io::IO> io, WalFileSharedRef shared,
                                       std::shared_ptr<BufferPool> buffer_pool) {
  std::pair<WalChecksum, uint64_t> pos;
  {
    std::shared_lock g(shared->rw);
    pos = {shared->last_checksum, shared->max_frame.load()};
  }
  auto coord = std::make_shared<InProcessWalCoordination>(std::move(shared));
  return new_with_coordination(std::move(io), std::move(coord), pos, std::move(buffer_pool));
}

std::string WalFile::debug() const {
  std::string ck;
  {
    std::shared_lock g(ongoing_mu_);
    ck = ongoing_.debug();
  }
  size_t idx = max_frame_read_lock_index_.load();
  return fmt::format(
      "WalFile {{ syncing: {}, page_size: {}, ongoing_checkpoint: {}, checkpoint_threshold: {}, "
      "max_frame_read_lock_index: {}, max_frame: {}, min_frame: {} }}",
      syncing_->load(), coordination_->wal_header().page_size, ck, checkpoint_threshold_, idx,
      max_frame_.load(), min_frame_.load());
}

WalChecksum WalFile::get_last_checksum() const {
  return unpack_checksum(last_checksum_.load(std::memory_order_acquire));
}

void WalFile::set_last_checksum(WalChecksum c) { last_checksum_.store(pack_checksum(c), std::memory_order_release); }

bool WalFile::view_equals(const WalSnapshot& s) const {
  uint64_t minf = min_frame_.load();
  return max_frame_.load() == s.max_frame && (minf == 0 ? 0 : minf - 1) == s.nbackfills &&
         checkpoint_seq_.load() == s.checkpoint_seq && transaction_count_.load() == s.transaction_count &&
         get_last_checksum() == s.last_checksum;
}

std::optional<std::vector<uint64_t>> WalFile::pages_written_since_view(const WalSnapshot& s) const {
  const uint64_t from = max_frame_.load();
  if (checkpoint_seq_.load() != s.checkpoint_seq || s.max_frame < from) return std::nullopt;
  std::vector<uint64_t> pages;
  if (s.max_frame == from) return pages;  // only backfills: no page changed
  // Every frame of the range belongs to a commit, so an empty answer is an
  // index that could not be read, not a change of nothing.
  auto latest = coordination_->iter_latest_frames(from + 1, s.max_frame);
  if (latest.empty()) return std::nullopt;
  pages.reserve(latest.size());
  for (const auto& [page, frame] : latest) pages.push_back(page);
  return pages;
}

void WalFile::adopt(const WalSnapshot& s) {
  max_frame_.store(s.max_frame);
  min_frame_.store(s.nbackfills + 1);
  set_last_checksum(s.last_checksum);
  checkpoint_seq_.store(s.checkpoint_seq);
  transaction_count_.store(s.transaction_count);
}

namespace {
constexpr uint8_t kVacuumNone = 0, kVacuumRead = 1, kVacuumWrite = 2;
}

void WalFile::release_vacuum_read_lock_guard() {
  uint8_t expected = kVacuumRead;
  if (!vacuum_guard_.compare_exchange_strong(expected, kVacuumNone)) return;
  // The lock word alone, as its taking (begin_read_tx, VACUUM's) is: the
  // published counters' lock guards nothing the word's release touches,
  // and every read transaction's end took it for that.
  (void)coordination_->shared_wal_state()->vacuum_lock.unlock();
}

// ---------------------------------------------------------------- read side

Result<bool> WalFile::begin_read_tx() {
  for (uint32_t cnt = 0;;) {
    QTRACE("begin_read_tx: cnt={}", cnt);
    size_t idx = max_frame_read_lock_index_.load();
    if (idx != NO_LOCK_HELD)
      return Err(TolveError::internal(fmt::format(
          "cannot start a new read tx without ending an existing one | lock_value={}, expected={}", idx,
          NO_LOCK_HELD)));
    if (vacuum_guard_.load() != kVacuumNone) return Err(TolveError::internal("VACUUM lock guard already held"));
    const WalFileSharedRef& shared = coordination_->shared_wal_state();
    if (!shared->vacuum_lock.try_shared()) {
      QDEBUG("begin_read_tx: VACUUM holds the vacuum lock, returning Busy");
      return Err(TolveError::busy());
    }
    vacuum_guard_.store(kVacuumRead);
    bool attempt_ok = false;
    bool changed = false;
    WalSnapshot s = coordination_->load_snapshot();
    if (s.max_frame < s.nbackfills) {
      release_vacuum_read_lock_guard();
      return Err(TolveError::internal(fmt::format(
          "WAL snapshot cannot have backfills beyond max frame | nbackfills={}, max_frame={}, "
          "checkpoint_seq={}",
          s.nbackfills, s.max_frame, s.checkpoint_seq)));
    }
    QDEBUG(
        "try_begin_read_tx: shared_max={}, nbackfills={}, last_checksum=({}, {}), checkpoint_seq={}, "
        "transaction_count={}",
        s.max_frame, s.nbackfills, s.last_checksum.first, s.last_checksum.second, s.checkpoint_seq,
        s.transaction_count);
    auto covered = coordination_->ensure_local_frame_cache_covers(*this, s);
    if (!covered && !covered.error().is(TolveError::Kind::Busy)) {
      release_vacuum_read_lock_guard();
      return Err(covered.error());
    }
    if (covered) {
      changed = !view_equals(s);
      QDEBUG("try_begin_read_tx: db_changed={}", changed);
      if (s.max_frame == s.nbackfills)
        QDEBUG("begin_read_tx: WAL fully checkpointed, shared_max={}, nbackfills={}", s.max_frame,
               s.nbackfills);
      auto grant = coordination_->try_begin_read_tx(s);
      if (!grant) {
        release_vacuum_read_lock_guard();
        return Err(grant.error());
      }
      if (*grant) {
        changed_pages_ = changed ? pages_written_since_view(s) : std::nullopt;
        adopt(s);
        max_frame_read_lock_index_.store((*grant)->kind == ReadLockKind::Lock0 ? 0 : (*grant)->slot);
        // Frame reads until the transaction ends use this file; without
        // one open they ask each time (and are refused as before).
        if (auto f = coordination_->wal_file()) read_file_ = std::move(*f);
        else read_file_.reset();
        QDEBUG("begin_read_tx(min={}, max={}, slot={}, max_frame_in_wal={})", min_frame_.load(),
               max_frame_.load(), max_frame_read_lock_index_.load(), s.max_frame);
        attempt_ok = true;
      }
    }
    if (attempt_ok) return changed;
    release_vacuum_read_lock_guard();
    ++cnt;
    if (cnt > 100) return Err(TolveError::busy());
    if (cnt >= 6 && cnt <= 9) {
      io_->yield_now();
    } else if (cnt >= 10) {
      uint64_t d = uint64_t{cnt - 9} * (cnt - 9) * 39;
      io_->sleep(std::chrono::microseconds(d));
    }
  }
}

void WalFile::end_read_tx() {
  size_t idx = max_frame_read_lock_index_.load();
  if (idx == NO_LOCK_HELD) {
    if (vacuum_guard_.load() == kVacuumRead)
      QERROR("vacuum read lock guard held without setting lock slot NO_LOCK_HELD");
    QDEBUG("end_read_tx(slot=no_lock)");
    return;
  }
  coordination_->end_read_tx(idx == 0 ? ReadLockGrant{ReadLockKind::Lock0, 0}
                                      : ReadLockGrant{ReadLockKind::Mark, idx});
  max_frame_read_lock_index_.store(NO_LOCK_HELD);
  read_file_.reset();
  release_vacuum_read_lock_guard();
  QDEBUG("end_read_tx(slot={})", idx);
}

bool WalFile::mvcc_refresh_if_db_changed() {
  WalSnapshot s = coordination_->load_snapshot();
  if (view_equals(s)) return false;
  adopt(s);
  return true;
}

Result<std::optional<uint64_t>> WalFile::find_frame(uint64_t page, std::optional<uint64_t> watermark) {
  uint64_t maxf = max_frame_.load();
  if (watermark) {
    if (*watermark > maxf)
      return Err(TolveError::internal("frame_watermark must be <= than current WAL max_frame value"));
    // Only a read at a watermark checks the backfill: the shared header is
    // not read again for every page a plain read misses in the cache.
    const WalSnapshot s = coordination_->load_snapshot();
    if (*watermark < s.nbackfills)
      return Err(TolveError::internal(
          fmt::format("frame_watermark must be >= than current WAL backfill amount | frame_watermark={}, "
                      "nbackfills={}",
                      *watermark, s.nbackfills)));
  }
  uint64_t minf = min_frame_.load();
  if (max_frame_read_lock_index_.load() == 0 && maxf < minf) {
    QDEBUG("find_frame(page_id={}, frame_watermark={}): max_frame is 0 - read from DB file", page,
           watermark.value_or(0));
    return std::optional<uint64_t>{};
  }
  if (coordination_->frame_cache_may_lag()) {
    WalSnapshot view{maxf, minf == 0 ? 0 : minf - 1, get_last_checksum(), transaction_count_.load(),
                     coordination_->wal_header().checkpoint_seq};
    QTRY_VOID(coordination_->ensure_local_frame_cache_covers(*this, view));
  }
  QDEBUG("find_frame(page_id={}, frame_watermark={}): min_frame={}, max_frame={}", page,
         watermark.value_or(0), minf, maxf);
  auto r = coordination_->find_frame(page, minf, maxf, watermark);
  if (r) QDEBUG("find_frame(page_id={}, frame_watermark={}): found frame={}", page, watermark.value_or(0), *r);
  return r;
}

namespace {
// The page's state once `got` bytes of the frame's read have come in, within
// the call or through a completion: the error to report for a short read,
// else nothing (the page then holds the frame and its tag).
std::optional<CompletionError> settle_frame_read(const PageRef& page, uint64_t frame, uint32_t epoch, uint64_t offset,
                                                 const io::BufferRef& buffer, size_t got) {
  if (got != buffer->len()) {
    const size_t expected = buffer->len();
    QERROR("WAL short read at offset {}, page {}, frame_id={}: expected {} bytes, got {}", offset, page->get_id(),
           frame, expected, got);
    page->drop_bytes();
    page->clear_locked();
    return CompletionError::short_read_wal_frame(offset, expected, got);
  }
  finish_read_page(page->get_id(), buffer, page);
  page->set_wal_tag_raw(wal_tag(epoch, frame));
  return std::nullopt;
}
}  // namespace

Result<io::Completion> WalFile::read_frame(uint64_t frame, const PageRef& page, const BufferPool& pool) {
  QDEBUG("read_frame(page_idx = {}, frame_id = {})", page->get_id(), frame);
  if (frame == 0) return Err(TolveError::internal("Frame ID must be 1-based"));
  const uint64_t page_size = coordination_->wal_header().page_size;
  page->set_locked();
  const uint32_t epoch = coordination_->checkpoint_epoch();
  const uint64_t offset = wal_frame_offset(frame, page_size);
  // The file the read transaction took, else (a read outside one) the
  // shared state's.
  std::shared_ptr<io::File> asked;
  if (!read_file_) {
    auto f = coordination_->wal_file();
    if (!f) {
      page->clear_locked();
      return Err(f.error());
    }
    asked = std::move(*f);
  }
  const std::shared_ptr<io::File>& file = read_file_ ? read_file_ : asked;
  // A log file that reads within the call is read at once, without a
  // completion or a callback to carry the outcome. Every page a walk misses
  // in the cache and finds in the log comes here: the context's kind is
  // read in place rather than copied out.
  if (io_ctx_plain_.load(std::memory_order_acquire)) {
    if (pool.page_size_set() && pool.page_size() != page_size) [[unlikely]] {
      page->clear_locked();
      return Err(check_frame_page_size(pool, page_size).error());
    }
    // The page's own bytes are read into (a victim the cache gave up keeps
    // its own for this), made of the pool's when it has none.
    io::Buffer& target = page_read_target(*page, pool, page_size);
    if (auto now = io::pread_now(*file, offset + WAL_FRAME_HEADER_SIZE, target.as_mut_slice())) {
      if (!*now) {
        page->drop_bytes();
        page->clear_locked();
        return Err(now->error());
      }
      if (**now == target.len()) [[likely]] {
        // The bytes and the tag are in place before the page stops being
        // locked, as settle_frame_read leaves them.
        page->get().set_has_bytes(true);
        page->set_wal_tag_raw(wal_tag(epoch, frame));
        page->clear_locked();
        page->set_loaded();
        return io::Completion();
      }
      auto failed = settle_frame_read(page, frame, epoch, offset, io::BufferRef(page, &target), **now);
      if (!failed) return io::Completion();
      io::Completion c = io::Completion::new_read(io::make_buffer(io::Buffer()), nullptr);
      c.error(*failed);
      return c;
    }
  }
  IOContext ctx = io_context();
  io::ReadCallback cb = [page, frame, epoch, offset](io::ReadOutcome o) -> std::optional<CompletionError> {
    if (!o) {
      QERROR("WAL read of frame {} failed: {}", frame, o.error().to_string());
      page->clear_locked();
      return std::nullopt;
    }
    auto& [b, n] = *o;
    return settle_frame_read(page, frame, epoch, offset, b, static_cast<size_t>(std::max<int32_t>(n, 0)));
  };
  if (auto ok = check_frame_page_size(pool, page_size); !ok) {
    page->clear_locked();
    return Err(ok.error());
  }
  // Into the page's own bytes; the completion's handle keeps the page
  // alive, and the page stays locked until the read settles.
  io::BufferRef into(page, &page_read_target(*page, pool, page_size));
  auto issued = begin_read_wal_frame(file, offset + WAL_FRAME_HEADER_SIZE, pool, page_size, std::move(cb),
                                     page->get_id(), ctx, std::move(into));
  if (!issued) {
    page->drop_bytes();
    page->clear_locked();
  }
  return issued;
}

Result<io::Completion> WalFile::read_frames_batch(uint64_t first, std::span<const PageRef> pages,
                                                  const BufferPool& pool, io::BufferRef scratch) {
  if (pages.empty()) return Err(TolveError::internal("read_frames_batch requires at least one page"));
  const uint64_t page_size = coordination_->wal_header().page_size;
  if (page_size == 0) return Err(TolveError::internal("WAL page size must be initialized"));
  if (first == 0) return Err(TolveError::internal("Frame ID must be 1-based"));
  QTRY_VOID(check_frame_page_size(pool, page_size));
  const uint64_t fsz = page_size + WAL_FRAME_HEADER_SIZE;
  const uint64_t total = fsz * pages.size();
  const uint64_t offset = wal_frame_offset(first, page_size);
  if (scratch && scratch->len() != total)
    return Err(TolveError::internal(fmt::format(
        "read_frames_batch scratch_buf size must match expected pread length | buf_len={}, expected={}",
        scratch->len(), total)));
  if (!scratch) scratch = io::make_buffer(io::Buffer::new_temporary(total));
  std::vector<PageRef> pgs(pages.begin(), pages.end());
  std::vector<io::BufferRef> bufs;
  for (const auto& p : pgs) {
    p->set_locked();
    // Each frame's image goes into its page's own bytes.
    bufs.push_back(io::BufferRef(p, &page_read_target(*p, pool, page_size)));
  }
  const uint32_t epoch = coordination_->checkpoint_epoch();
  IOContext ctx = io_context();
  auto file = coordination_->wal_file();
  auto unlock_all = [pgs] {
    for (const auto& p : pgs) {
      p->clear_locked();
      p->clear_wal_tag();
    }
  };
  if (!file) {
    unlock_all();
    return Err(file.error());
  }
  io::ReadCallback cb = [=](io::ReadOutcome o) -> std::optional<CompletionError> {
    auto fail = [&](std::optional<CompletionError> e) {
      unlock_all();
      return e;
    };
    if (!o) {
      QERROR("WAL batch read at offset {} failed: {}", offset, o.error().to_string());
      return fail(std::nullopt);
    }
    auto& [b, n] = *o;
    if (n < 0 || static_cast<uint64_t>(n) < total) {
      QERROR("short read on WAL batch at offset {}: expected {} bytes, got {}", offset, total, n);
      return fail(CompletionError::short_read_wal_frame(offset, total, static_cast<size_t>(std::max(n, 0))));
    }
    for (size_t i = 0; i < pgs.size(); ++i) {
      auto frame = b->as_slice().subspan(i * fsz, fsz);
      auto [fh, img] = parse_wal_frame_header(frame);
      if (fh.page_no != pgs[i]->get_id()) {
        QERROR("WAL batch frame page_no mismatch: frame={}, expected={}, found={}", first + i, pgs[i]->get_id(),
               fh.page_no);
        return fail(CompletionError::wal_frame_page_mismatch(first + i, pgs[i]->get_id(), fh.page_no));
      }
      if (bufs[i]->len() != page_size) {
        QERROR("read_frames_batch buffer size must match WAL page size | buffer_len={}, page_size={}",
               bufs[i]->len(), page_size);
        return fail(CompletionError::io_error(0, "read"));
      }
      std::copy(img.begin(), img.end(), bufs[i]->as_mut_ptr());
      if (ctx.kind() == IOContext::Kind::Encryption) {
        auto plain = decrypt_frame_image(*ctx.encryption_context(), bufs[i]->as_slice(), pgs[i]->get_id());
        if (!plain) {
          QERROR("Failed to decrypt WAL batch frame for page_idx={}: {}", pgs[i]->get_id(), plain.error().to_string());
          return fail(CompletionError::decryption(pgs[i]->get_id()));
        }
        std::copy(plain->begin(), plain->end(), bufs[i]->as_mut_ptr());
      } else if (ctx.kind() == IOContext::Kind::Checksum) {
        auto e = CompletionError::checksum_not_enabled();
        QERROR("Failed to verify checksum for page_id={}: {}", pgs[i]->get_id(), e.to_string());
        return fail(e);
      }
    }
    for (size_t i = 0; i < pgs.size(); ++i) {
      finish_read_page(pgs[i]->get_id(), bufs[i], pgs[i]);
      pgs[i]->set_wal_tag_raw(wal_tag(epoch, first + i));
    }
    return std::nullopt;
  };
  auto issued = (*file)->pread(offset, io::Completion::new_read(scratch, std::move(cb)));
  if (!issued) unlock_all();
  return issued;
}

Result<io::Completion> WalFile::read_frame_raw(uint64_t frame, io::BufferRef dest) {
  QDEBUG("read_frame_raw({})", frame);
  if (frame == 0) return Err(TolveError::internal("Frame ID must be 1-based"));
  const uint64_t page_size = coordination_->wal_header().page_size;
  QTRY_VOID(check_frame_page_size(*buffer_pool_, page_size));
  const uint64_t offset = wal_frame_offset(frame, page_size);
  IOContext ctx = io_context();
  auto file = QTRY(coordination_->wal_file());
  io::BufferRef buf = buffer_pool_->allocate_for_read(page_size + WAL_FRAME_HEADER_SIZE);
  QDEBUG("begin_read_wal_frame_raw(offset={})", offset);
  io::ReadCallback cb = [dest, ctx, frame, offset](io::ReadOutcome o) -> std::optional<CompletionError> {
    if (!o) return std::nullopt;
    auto& [b, n] = *o;
    if (n < 0 || static_cast<size_t>(n) < b->len()) {
      QERROR("short read on WAL frame {} at offset {}: expected {} bytes, got {}", frame, offset, b->len(), n);
      return CompletionError::short_read_wal_frame(offset, b->len(), static_cast<size_t>(std::max(n, 0)));
    }
    if (dest->len() != b->len()) return CompletionError::short_read_wal_frame(offset, dest->len(), b->len());
    std::copy(b->data(), b->data() + b->len(), dest->as_mut_ptr());
    if (ctx.kind() == IOContext::Kind::Encryption) {
      auto [fh, img] = parse_wal_frame_header(b->as_slice());
      auto plain = decrypt_frame_image(*ctx.encryption_context(), img, fh.page_no);
      if (!plain) {
        QERROR("Failed to decrypt page data for frame_id={}", frame);
        return CompletionError::decryption(fh.page_no);
      }
      std::copy(plain->begin(), plain->end(), dest->as_mut_ptr() + WAL_FRAME_HEADER_SIZE);
    }
    return std::nullopt;
  };
  return file->pread(offset, io::Completion::new_read(buf, std::move(cb)));
}

Result<std::vector<uint32_t>> WalFile::changed_pages_after(uint64_t watermark) {
  const uint64_t count = max_frame_.load();
  if (count < watermark)
    return Err(TolveError::internal(fmt::format(
        "frame_count must be not less than frame_watermark | frame_count={}, frame_watermark={}", count, watermark)));
  const uint64_t page_size = coordination_->wal_header().page_size;
  io::BufferRef buf = io::make_buffer(io::Buffer::new_temporary(page_size + WAL_FRAME_HEADER_SIZE));
  std::vector<uint32_t> out;
  for (uint64_t f = watermark + 1; f <= count; ++f) {
    auto c = QTRY(read_frame_raw(f, buf));
    QTRY_VOID(io_->wait_for_completion(c));
    uint32_t page = read_be32(buf->data());
    if (std::find(out.begin(), out.end(), page) == out.end()) out.push_back(page);
  }
  return out;
}

// ---------------------------------------------------------------- VACUUM

Result<void> WalFile::try_begin_vacuum_checkpoint_lock() {
  auto shared = coordination_->shared_wal_state();
  if (!shared->checkpoint_lock.try_exclusive()) return Err(TolveError::busy());
  return {};
}

void WalFile::release_vacuum_checkpoint_lock() {
  // A held-lock checkpoint that ran to its end released the lock with its
  // guard already.
  auto shared = coordination_->shared_wal_state();
  if (shared->checkpoint_lock.held_exclusive()) (void)shared->checkpoint_lock.unlock();
}

Result<void> WalFile::begin_vacuum_blocking_tx() {
  if (max_frame_read_lock_index_.load() != NO_LOCK_HELD)
    return Err(TolveError::internal("begin_vacuum_blocking_tx: must not already hold a read lock"));
  if (write_lock_held_.load())
    return Err(TolveError::internal("begin_vacuum_blocking_tx: must not already hold the write lock"));
  if (vacuum_guard_.load() != kVacuumNone) return Err(TolveError::internal("VACUUM lock guard already held"));
  auto shared = coordination_->shared_wal_state();
  if (!shared->vacuum_lock.try_exclusive()) return Err(TolveError::busy());
  auto fail = [&](std::string msg) {
    (void)shared->vacuum_lock.unlock();
    return Err(TolveError::internal(std::move(msg)));
  };
  for (size_t i = 0; i < WAL_READ_LOCK_SLOTS; ++i) {
    if (!shared->read_locks[i].try_exclusive())
      return fail(fmt::format("begin_vacuum_blocking_tx: read lock held after VACUUM lock acquired | read_lock_idx={}", i));
    (void)shared->read_locks[i].unlock();
  }
  WalSnapshot s = coordination_->load_snapshot();
  adopt(s);
  max_frame_read_lock_index_.store(NO_LOCK_HELD);
  if (!shared->write_lock.try_exclusive())
    return fail("begin_vacuum_blocking_tx: write lock held after VACUUM lock acquired");
  rechain_from_.store(0);
  bool expected = false;
  if (!write_lock_held_.compare_exchange_strong(expected, true)) {
    (void)shared->write_lock.unlock();
    return fail("begin_vacuum_blocking_tx: write_lock_held already set");
  }
  vacuum_guard_.store(kVacuumWrite);
  return {};
}

Result<void> WalFile::release_vacuum_lock() {
  if (write_lock_held_.load())
    return Err(TolveError::internal("release_vacuum_lock called while source write lock is still held"));
  uint8_t expected = kVacuumWrite;
  if (!vacuum_guard_.compare_exchange_strong(expected, kVacuumNone))
    return Err(TolveError::internal("VACUUM write lock guard is not held"));
  auto shared = coordination_->shared_wal_state();
  return shared->vacuum_lock.unlock();
}

// ---------------------------------------------------------------- write side

Result<void> WalFile::begin_write_tx(uint32_t flags) {
  QDEBUG("begin_write_tx");
  if (max_frame_read_lock_index_.load() == NO_LOCK_HELD)
    return Err(TolveError::internal("must have a read transaction to begin a write transaction"));
  if (write_lock_held_.load()) return Err(TolveError::internal("write lock already held by this connection"));
  if (!coordination_->try_begin_write_tx()) return Err(TolveError::busy());
  WalSnapshot s = coordination_->load_snapshot();
  if (!view_equals(s)) {
    QDEBUG(
        "unable to upgrade transaction from read to write: snapshot is stale, give up and let caller "
        "retry from scratch, self.max_frame={}, shared_max={}",
        max_frame_.load(), s.max_frame);
    coordination_->end_write_tx();
    return Err(TolveError(TolveError::Kind::BusySnapshot));
  }
  bool expected = false;
  if (!write_lock_held_.compare_exchange_strong(expected, true)) {
    coordination_->end_write_tx();
    return Err(TolveError::internal(
        "begin_write_tx called while write lock already held according to connection state"));
  }
  if (flags & WAL_WRITE_TX_RESTART) {
    auto r = try_restart_log_before_write();
    if (!r && !r.error().is(TolveError::Kind::Busy)) {
      (void)end_write_tx();
      return r;
    }
  }
  return {};
}

Result<void> WalFile::end_write_tx() {
  bool expected = true;
  if (!write_lock_held_.compare_exchange_strong(expected, false))
    return Err(TolveError::internal("end_write_tx called while write lock not held according to connection state"));
  coordination_->end_write_tx();
  return {};
}

Result<void> WalFile::try_restart_log_before_write() {
  size_t idx = max_frame_read_lock_index_.load();
  if (idx != 0) {
    QDEBUG("try_restart_log_before_write: max_frame_read_lock_index={}, writer use WAL - can't restart the log", idx);
    return {};
  }
  WalSnapshot s = coordination_->load_snapshot();
  if (s.nbackfills == 0) {
    QDEBUG("try_restart_log_before_write: nbackfills={}, nothing were backfilled - can't restart the log", s.nbackfills);
    return {};
  }
  if (s.max_frame < s.nbackfills) return Err(TolveError::internal("backfills can't be more than max_frame"));
  if (s.max_frame != s.nbackfills) {
    QDEBUG(
        "try_restart_log_before_write: max_frame={}, nbackfills={}, not everything is backfilled to the DB "
        "file - can't restart the log",
        s.max_frame, s.nbackfills);
    return {};
  }
  auto t = QTRY(coordination_->try_restart_log_for_write(*io_));
  if (!t) return {};
  set_last_checksum(t->last_checksum);
  max_frame_.store(t->max_frame);
  min_frame_.store(0);
  checkpoint_seq_.store(t->checkpoint_seq);
  increment_checkpoint_epoch();
  QDEBUG("try_restart_log_before_write: result={}", t->debug());
  return {};
}

void WalFile::increment_checkpoint_epoch() {
  uint32_t prev = coordination_->bump_checkpoint_epoch();
  QTRACE("increment checkpoint epoch: prev={}", prev);
}

Result<std::optional<io::Completion>> WalFile::prepare_wal_start(uint32_t page_size) {
  if (coordination_->wal_is_initialized()) return std::optional<io::Completion>{};
  QDEBUG("ensure_header_if_needed");
  auto h = coordination_->prepare_wal_header(*io_, static_cast<uint16_t>(page_size == 65536 ? 1 : page_size));
  if (!h) return std::optional<io::Completion>{};
  set_last_checksum(h->checksum());
  max_frame_.store(0);
  auto file = QTRY(coordination_->wal_file());
  // Frames of an earlier generation stay behind the new header and the file
  // keeps its length, so that the syncs of the log's writes carry no change
  // of its size. None of them is read back: a new generation has salts of
  // its own, and every scan ends at the first frame whose salts or chained
  // checksum do not match. Only a header that would keep the salts still on
  // disk (no restart drew new ones) must cut those frames off. Without the
  // size the header is not written at all, since it decides whether stale
  // frames could pass for the new generation's.
  auto size = file->size();
  if (!size) {
    QERROR("Failed to get WAL file size: {}", size.error().to_string());
    return Err(size.error());
  }
  bool cut = false;
  if (*size > WAL_HEADER_SIZE) {
    auto on_disk = QTRY(read_validated_wal_header_from_file(*io_, *file));
    cut = on_disk && on_disk->salt_1 == h->salt_1 && on_disk->salt_2 == h->salt_2;
  }
  auto write_c = QTRY(begin_write_wal_header(file, *h, header_short_write_));
  if (!cut) return std::optional<io::Completion>{write_c};
  auto trunc_c = io::Completion::new_trunc([](io::WriteOutcome o) {
    if (!o) QERROR("WAL truncate of orphaned frames failed: {}", o.error().to_string());
  });
  trunc_c = QTRY(file->truncate(WAL_HEADER_SIZE, std::move(trunc_c)));
  io::CompletionGroup group([](io::WriteOutcome) {});
  group.add(write_c);
  group.add(trunc_c);
  return std::optional<io::Completion>{std::move(group).build()};
}

Result<io::Completion> WalFile::prepare_wal_finish(std::optional<io::FileSyncType> sync_type) {
  // A partly written header is no header: the generation stays
  // uninitialized and the next writer writes it again.
  if (header_short_write_->exchange(false)) return Err(TolveError::completion(CompletionError::short_write()));
  if (!sync_type) {
    coordination_->mark_initialized();
    return io::Completion();
  }
  auto file = QTRY(coordination_->wal_file());
  std::weak_ptr<WalCoordination> weak = coordination_;
  auto c = io::Completion::new_sync([weak](io::WriteOutcome o) {
    if (!o) return;
    if (auto coord = weak.lock()) coord->mark_initialized();
  });
  return file->sync(std::move(c), *sync_type);
}

void WalFile::set_io_context(IOContext ctx) {
  std::unique_lock g(io_ctx_mu_);
  io_ctx_ = std::move(ctx);
  io_ctx_plain_.store(io_ctx_.kind() == IOContext::Kind::None, std::memory_order_release);
}

IOContext WalFile::io_context() const {
  std::shared_lock g(io_ctx_mu_);
  return io_ctx_;
}

Result<io::BufferRef> WalFile::frame_image(const PageRef& page) const {
  io::BufferRef b = Page::lend_bytes(page);
  if (!b || !page->is_loaded()) return Err(TolveError::internal("buffer not loaded"));
  // Every frame a spill or a commit writes asks: the plain context, the
  // common one, answers without the lock, as a frame read does.
  if (io_ctx_plain_.load(std::memory_order_acquire)) return b;
  std::shared_lock g(io_ctx_mu_);
  switch (io_ctx_.kind()) {
    case IOContext::Kind::None:
      return b;
    case IOContext::Kind::Encryption: {
      const auto& ctx = *io_ctx_.encryption_context();
      if (b->len() != ctx.page_size())
        return Err(TolveError::invalid_argument(
            fmt::format("page of {} bytes written under a cipher for {}-byte pages", b->len(), ctx.page_size())));
      auto enc = QTRY(ctx.encrypt_page(b->as_slice(), page->get_id()));
      return io::make_buffer(io::Buffer::new_(std::move(enc)));
    }
    case IOContext::Kind::Checksum:
      break;
  }
  return Err(TolveError::internal("quarndb must be recompiled with checksum feature in order to use checksums"));
}

Result<PreparedFrames> WalFile::prepare_frames(std::span<const PageRef> pages, uint32_t page_size_in,
                                               std::optional<uint32_t> db_size, const PreparedFrames* previous) {
  const uint32_t page_size = decode_page_size(page_size_in);
  if (pages.empty()) return Err(TolveError::internal("prepare_frames requires at least one page"));
  if (pages.size() > WAL_MAX_BATCH_PAGES) return Err(TolveError::internal("supported up to IOV_MAX pages at once"));
  if (!coordination_->wal_is_initialized()) return Err(TolveError::internal("WAL must be initialized"));
  WalHeader h = coordination_->wal_header();
  if (h.page_size != page_size)
    return Err(TolveError::internal(fmt::format(
        "page size mismatch between header and requested | header_page_size={}, requested_page_size={}",
        h.page_size, page_size)));
  const uint32_t epoch = coordination_->checkpoint_epoch();
  uint64_t m;
  WalChecksum c;
  if (previous) {
    m = previous->final_max_frame;
    c = previous->final_checksum;
  } else {
    WalSnapshot s = coordination_->load_snapshot();
    uint64_t mine = max_frame_.load();
    if (mine < s.max_frame)
      return Err(TolveError::internal(fmt::format(
          "connection WAL position must not be behind the committed high-water mark | local_max_frame={}, "
          "authority_max_frame={}",
          mine, s.max_frame)));
    if (mine == s.max_frame && !view_equals(s)) adopt(s);
    QTRY_VOID(rechain_rewritten_frames());
    m = max_frame_.load();
    c = get_last_checksum();
  }
  if (m == 0) c = h.checksum();
  if (!previous) {
    std::unique_lock g(checksum_mu_);
    commit_base_ = std::pair{m, c};
  }
  PreparedFrames out;
  out.offset = WAL_HEADER_SIZE + m * (uint64_t{page_size} + WAL_FRAME_HEADER_SIZE);
  out.epoch = epoch;
  out.bufs.reserve(2 * pages.size());
  out.frames.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    auto img = QTRY(frame_image(pages[i]));
    if (img->len() != page_size)
      return Err(TolveError::internal(fmt::format("page image of {} bytes in a log of {}-byte pages", img->len(), page_size)));
    uint64_t frame = m + 1 + i;
    uint32_t dbs = (db_size && i + 1 == pages.size()) ? *db_size : 0;
    io::BufferRef header = frame_header_buffer();
    c = encode_wal_frame_header(header->as_mut_slice(), h, c, static_cast<uint32_t>(pages[i]->get_id()), dbs,
                                img->as_slice());
    out.bufs.push_back(std::move(header));
    out.bufs.push_back(std::move(img));
    out.frames.push_back({pages[i], frame, c});
  }
  out.final_checksum = c;
  out.final_max_frame = m + pages.size();
  // The commit's batch: every frame of the transaction gets its room in the
  // index now, before the commit frame is written and nothing may fail.
  if (db_size) QTRY_VOID(coordination_->reserve_frames(out.final_max_frame, out.final_max_frame - max_frame_.load()));
  return out;
}

void WalFile::commit_prepared_frames(std::span<const PreparedFrames> batches) {
  for (const auto& b : batches) {
    for (const auto& e : b.frames) {
      dirty_->store(true);
      set_last_checksum(e.checksum);
      max_frame_.store(e.frame);
      coordination_->cache_frame(e.page->get_id(), e.frame);
    }
    set_last_checksum(b.final_checksum);
    max_frame_.store(b.final_max_frame);
  }
}

void WalFile::finalize_committed_pages(std::span<const PreparedFrames> batches) {
  for (const auto& b : batches) {
    for (const auto& e : b.frames) {
      e.page->clear_dirty();
      e.page->clear_wal_tag();
      e.page->set_wal_tag_raw(wal_tag(b.epoch, e.frame));
    }
  }
}

Result<void> WalFile::finish_append_frames_commit() {
  uint64_t maxf = max_frame_.load();
  WalChecksum c = get_last_checksum();
  uint64_t tc = transaction_count_.fetch_add(1) + 1;
  QDEBUG("finish_append_frames_commit: max_frame={}, last_checksum=({}, {})", maxf, c.first, c.second);
  coordination_->publish_commit(maxf, c, tc);
  std::unique_lock g(checksum_mu_);
  commit_base_.reset();
  return {};
}

Result<void> WalFile::discard_failed_commit(std::optional<io::FileSyncType> sync_type) {
  std::optional<std::pair<uint64_t, WalChecksum>> base;
  {
    std::unique_lock g(checksum_mu_);
    base = std::exchange(commit_base_, std::nullopt);
  }
  if (!base) return {};
  const auto [frame, sum] = *base;
  if (max_frame_.load() > frame) {
    coordination_->rollback_cache(frame);
    max_frame_.store(frame);
    set_last_checksum(sum);
  }
  const WalHeader h = coordination_->wal_header();
  if (h.page_size == 0) return {};
  auto file = QTRY(coordination_->wal_file());
  const uint64_t end = wal_frame_offset(frame + 1, h.page_size);
  const uint64_t size = QTRY(file->size());
  if (size <= end) return {};
  QWARN("a failed commit leaves frames in the log past frame {}: removing them", frame);
  // Waits for one step; false when it failed.
  auto settle = [&](Result<io::Completion> issued, std::shared_ptr<bool> ok) {
    if (!issued) return false;
    if (!io_->wait_for_completion(*issued)) return false;
    return *ok;
  };
  auto outcome = [](const std::shared_ptr<bool>& ok) {
    return [ok](io::WriteOutcome o) { *ok = o.has_value(); };
  };
  auto cut = std::make_shared<bool>(false);
  bool gone = settle(file->truncate(end, io::Completion::new_trunc(outcome(cut))), cut);
  if (!gone) {
    // A frame header of zeros matches no salt: every scan of the log ends
    // before it, and so before every frame chained after it.
    auto zeroed = std::make_shared<bool>(false);
    io::BufferRef zeros = io::make_buffer(io::Buffer::new_temporary(WAL_FRAME_HEADER_SIZE));
    std::memset(zeros->as_mut_ptr(), 0, WAL_FRAME_HEADER_SIZE);
    gone = settle(file->pwrite(end, zeros, io::Completion::new_write(outcome(zeroed))), zeroed);
  }
  if (!gone)
    return Err(TolveError::completion(CompletionError::io_error(EIO, "commit failed and its frames stayed in the log")));
  // Best effort: the frames may never have reached the disk, and the cut
  // already holds for every reader of the file.
  if (sync_type) {
    auto synced = std::make_shared<bool>(false);
    if (!settle(file->sync(io::Completion::new_sync(outcome(synced)), *sync_type), synced))
      QWARN("the log could not be synced after removing a failed commit's frames");
  }
  return {};
}

Result<io::Completion> WalFile::append_frames_vectored(std::span<const PageRef> pages, uint32_t page_size_in) {
  const uint32_t page_size = decode_page_size(page_size_in);
  if (pages.size() > WAL_MAX_BATCH_PAGES) return Err(TolveError::internal("we limit number of iovecs to IOV_MAX"));
  if (!coordination_->wal_is_initialized())
    return Err(TolveError::internal("WAL must be prepared with prepare_wal_start/prepare_wal_finish method"));
  WalHeader h = coordination_->wal_header();
  if (h.page_size != page_size)
    return Err(TolveError::internal(fmt::format(
        "page size mismatch, tried to change page size after WAL header was already initialized | "
        "shared_page_size={}, page_size={}",
        h.page_size, page_size)));
  const uint32_t epoch = coordination_->checkpoint_epoch();
  const uint64_t old_max = max_frame_.load();
  // Frames above the committed end are this transaction's own, seen by no
  // reader: a page spilled again overwrites its frame there instead of
  // growing the log by one more copy (the checksums are chained again
  // before the commit).
  const uint64_t committed = coordination_->load_snapshot().max_frame;
  WalChecksum c = old_max == 0 ? h.checksum() : get_last_checksum();
  std::vector<io::BufferRef> bufs;
  bufs.reserve(2 * pages.size());
  std::vector<PreparedFrames::Entry> entries;
  entries.reserve(pages.size());
  std::vector<io::Completion> rewrites;
  auto file = QTRY(coordination_->wal_file());
  // A file that writes within the call takes the new frames at once: their
  // headers side by side in one block, each image where the page holds it,
  // and no buffer or completion per frame.
  const bool now = io::takes_io_now(*file);
  std::vector<uint8_t> headers;
  std::vector<std::span<const uint8_t>> parts;
  if (now) {
    headers.resize(pages.size() * WAL_FRAME_HEADER_SIZE);
    parts.reserve(2 * pages.size());
  }
  std::weak_ptr<WalCoordination> weak = coordination_;
  size_t total = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    QTRACE("append_frames_vectored: page_id={}", pages[i]->get_id());
    auto img = QTRY(frame_image(pages[i]));
    if (img->len() != page_size)
      return Err(TolveError::internal(fmt::format("page image of {} bytes in a log of {}-byte pages", img->len(), page_size)));
    const auto page_no = static_cast<uint32_t>(pages[i]->get_id());
    std::optional<uint64_t> own;
    if (old_max > committed) own = coordination_->find_frame(page_no, committed + 1, old_max, std::nullopt);
    if (own && *own > committed) {
      // Only the image is written again: the frame's page number, commit
      // size (0) and salts are already the ones this transaction wrote, and
      // its checksum is computed again, with the chain from the first
      // rewritten frame on, before the commit. Until then the stale checksum
      // ends a recovery scan at this frame (or, for unchanged bytes, still
      // covers them), past every committed frame either way.
      const size_t len = img->len();
      PageRef page = pages[i];
      const uint64_t frame = *own;
      uint64_t from = rechain_from_.load();
      if (from == 0 || frame < from) rechain_from_.store(frame);
      const uint64_t at = wal_frame_offset(frame, page_size) + WAL_FRAME_HEADER_SIZE;
      // Most spilled pages are rewrites: a file that writes within the call
      // takes the image at once, with no completion to wait on.
      if (auto now = io::pwrite_now(*file, at, img->as_slice())) {
        if (!*now) return Err(now->error());
        page->set_wal_tag_raw(wal_tag(epoch, frame));
        continue;
      }
      auto cb = [page, frame, epoch, len](io::WriteOutcome o) {
        if (!o) return;
        if (static_cast<size_t>(*o) != len) {
          QERROR("pwrite wrote unexpected number of bytes | bytes_written={}, expected={}", *o, len);
          return;
        }
        page->set_wal_tag_raw(wal_tag(epoch, frame));
      };
      rewrites.push_back(QTRY(file->pwrite(at, std::move(img), io::Completion::new_write(std::move(cb)))));
      continue;
    }
    io::BufferRef header;
    std::span<uint8_t> header_bytes;
    if (now) {
      header_bytes = std::span<uint8_t>(headers.data() + entries.size() * WAL_FRAME_HEADER_SIZE, WAL_FRAME_HEADER_SIZE);
    } else {
      header = frame_header_buffer();
      header_bytes = header->as_mut_slice();
    }
    // Once a frame of this transaction has been rewritten, the commit chains
    // every frame from it on again: a checksum computed now for a frame past
    // it would be thrown away unread, so the field stays zero until then (no
    // recovery scan accepts it, as none accepts a stale one).
    if (rechain_from_.load() != 0) {
      encode_unchained_wal_frame_header(header_bytes, h, page_no, 0);
    } else {
      c = encode_wal_frame_header(header_bytes, h, c, page_no, 0, img->as_slice());
    }
    total += WAL_FRAME_HEADER_SIZE + img->len();
    if (now) {
      parts.push_back(header_bytes);
      parts.push_back(img->as_slice());
    } else {
      bufs.push_back(std::move(header));
    }
    bufs.push_back(std::move(img));
    entries.push_back({pages[i], old_max + entries.size() + 1, c});
  }
  if (entries.empty()) {
    if (rewrites.empty()) return io::Completion();
    if (rewrites.size() == 1) return rewrites.front();
    io::CompletionGroup group([](io::WriteOutcome) {});
    for (const auto& r : rewrites) group.add(r);
    return std::move(group).build();
  }
  const uint64_t append_at = WAL_HEADER_SIZE + old_max * (uint64_t{page_size} + WAL_FRAME_HEADER_SIZE);
  if (now) {
    // What the completion's callback does below, once the bytes are in.
    auto written = io::pwritev_now(*file, append_at, parts);
    if (!written) return Err(TolveError::internal("the log file is not written within the call"));
    if (!*written) return Err(std::move(*written).error());
    if (**written != total) {
      QERROR("pwritev wrote unexpected number of bytes | bytes_written={}, expected={}", **written, total);
    } else {
      for (const auto& e : entries) {
        e.page->set_wal_tag_raw(wal_tag(epoch, e.frame));
        coordination_->cache_frame(e.page->get_id(), e.frame);
      }
    }
    dirty_->store(true);
    set_last_checksum(entries.back().checksum);
    max_frame_.store(entries.back().frame);
    return io::Completion();
  }
  auto cb = [entries, total, epoch, weak](io::WriteOutcome o) {
    if (!o) return;
    if (static_cast<size_t>(*o) != total) {
      QERROR("pwritev wrote unexpected number of bytes | bytes_written={}, expected={}", *o, total);
      return;
    }
    auto coord = weak.lock();
    for (const auto& e : entries) {
      e.page->set_wal_tag_raw(wal_tag(epoch, e.frame));
      if (coord) coord->cache_frame(e.page->get_id(), e.frame);
    }
  };
  auto comp = QTRY(file->pwritev(append_at, std::move(bufs), io::Completion::new_write(std::move(cb))));
  dirty_->store(true);
  set_last_checksum(entries.back().checksum);
  max_frame_.store(entries.back().frame);
  if (rewrites.empty()) return comp;
  io::CompletionGroup group([](io::WriteOutcome) {});
  group.add(comp);
  for (const auto& r : rewrites) group.add(r);
  return std::move(group).build();
}

Result<void> WalFile::rechain_rewritten_frames() {
  const uint64_t from = rechain_from_.load();
  if (from == 0) return {};
  const uint64_t last = max_frame_.load();
  if (from > last) {
    rechain_from_.store(0);
    return {};
  }
  const WalHeader h = coordination_->wal_header();
  const bool be = h.big_endian_checksum();
  const size_t frame_size = size_t{h.page_size} + WAL_FRAME_HEADER_SIZE;
  auto file = QTRY(coordination_->wal_file());
  // Runs of frames read, chained and written back whole. A run's buffer
  // is memory beyond the page cache at the commit's peak: 16 frames keep it
  // at 64 KiB of 4 KiB pages, and longer runs saved only a few calls.
  constexpr uint64_t kRun = 16;
  auto transfer = [&](bool write, uint64_t offset, const io::BufferRef& buf) -> Result<void> {
    const size_t len = buf->len();
    auto got = std::make_shared<int64_t>(-1);
    io::Completion c = write ? io::Completion::new_write([got](io::WriteOutcome o) { *got = o ? *o : -1; })
                             : io::Completion::new_read(buf, [got](io::ReadOutcome o) -> std::optional<CompletionError> {
                                 *got = o ? o->second : -1;
                                 return std::nullopt;
                               });
    io::Completion issued = write ? QTRY(file->pwrite(offset, buf, std::move(c))) : QTRY(file->pread(offset, std::move(c)));
    QTRY_VOID(io_->wait_for_completion(issued));
    if (*got < 0 || static_cast<size_t>(*got) != len) {
      const auto done = static_cast<size_t>(std::max<int64_t>(*got, 0));
      return Err(TolveError::completion(write ? CompletionError::short_write()
                                              : CompletionError::short_read_wal_frame(offset, len, done)));
    }
    return {};
  };
  // The chain as it stood after the frame before the first one rewritten.
  WalChecksum c = h.checksum();
  if (from > 1) {
    // Read buffers are not zeroed first: a read that does not fill one
    // fails the run, and its bytes are never used nor written.
    io::BufferRef before = io::make_buffer(io::Buffer::new_for_read(WAL_FRAME_HEADER_SIZE));
    QTRY_VOID(transfer(false, wal_frame_offset(from - 1, h.page_size), before));
    c = WalChecksum{read_be32(before->as_slice().data() + 16), read_be32(before->as_slice().data() + 20)};
  }
  for (uint64_t first = from; first <= last; first += kRun) {
    const uint64_t n = std::min(kRun, last - first + 1);
    const uint64_t offset = wal_frame_offset(first, h.page_size);
    io::BufferRef run = io::make_buffer(io::Buffer::new_for_read(n * frame_size));
    QTRY_VOID(transfer(false, offset, run));
    uint8_t* p = run->as_mut_ptr();
    for (uint64_t k = 0; k < n; ++k, p += frame_size) {
      c = wal_checksum(c, std::span<const uint8_t>(p, 8), be);
      c = wal_checksum(c, std::span<const uint8_t>(p + WAL_FRAME_HEADER_SIZE, h.page_size), be);
      write_be32(p + 16, c.first);
      write_be32(p + 20, c.second);
    }
    QTRY_VOID(transfer(true, offset, run));
  }
  set_last_checksum(c);
  rechain_from_.store(0);
  return {};
}

Result<io::Completion> WalFile::sync(io::FileSyncType sync_type) {
  QDEBUG("wal_sync");
  auto file = QTRY(coordination_->wal_file());
  syncing_->store(true);
  auto syncing = syncing_;
  auto dirty = dirty_;
  auto c = io::Completion::new_sync([syncing, dirty](io::WriteOutcome o) {
    QDEBUG("wal_sync finish");
    if (o)
      dirty->store(false);
    else
      QERROR("wal_sync failed: {}", o.error().to_string());
    syncing->store(false);
  });
  auto r = file->sync(std::move(c), sync_type);
  if (!r) {
    QERROR("wal_sync failed: {}", r.error().to_string());
    syncing_->store(false);
  }
  return r;
}

Result<void> WalFile::write_frame_raw(const BufferPool& pool, uint64_t f, uint64_t p, uint64_t d,
                                     std::span<const uint8_t> b, io::FileSyncType sync_type) {
  if (!wal_valid_page_size(b.size()))
    return Err(TolveError::corrupt(fmt::format("invalid page size: {}", b.size())));
  // The frame header stores both numbers in 32 bits, and a page number of 0
  // ends the log for every later scan: such a frame would be acknowledged
  // now and lost, with every commit after it, at the next open.
  if (p == 0 || p > UINT32_MAX)
    return Err(TolveError::invalid_argument(fmt::format("page number out of range in frame: {}", p)));
  if (d > UINT32_MAX)
    return Err(TolveError::invalid_argument(fmt::format("database size out of range in frame: {}", d)));
  // Checked before a new generation's header takes its page size from the
  // frame: a log of another page size than the database's is unreadable.
  if (buffer_pool_->page_size_set() && buffer_pool_->page_size() != b.size())
    return Err(TolveError::invalid_argument(fmt::format("unexpected page size in frame: got={}, expected={}",
                                                        b.size(), buffer_pool_->page_size())));
  auto start = QTRY(prepare_wal_start(static_cast<uint32_t>(b.size())));
  if (start) {
    QTRY_VOID(io_->wait_for_completion(*start));
    QTRY_VOID(io_->wait_for_completion(QTRY(prepare_wal_finish(sync_type))));
  }
  QDEBUG("write_raw_frame({})", f);
  WalHeader h = coordination_->wal_header();
  if (h.page_size != 0 && h.page_size != b.size())
    return Err(TolveError::invalid_argument(
        fmt::format("unexpected page size in frame: got={}, expected={}", b.size(), h.page_size)));
  const uint64_t maxf = max_frame_.load();
  if (f > maxf + 1)
    return Err(TolveError::invalid_argument(
        fmt::format("frame_id is beyond next frame in the WAL: frame_id={}, max_frame={}", f, maxf)));
  if (f == 0) return Err(TolveError::internal("Frame ID must be 1-based"));
  auto file = QTRY(coordination_->wal_file());
  const uint64_t offset = wal_frame_offset(f, b.size());
  if (f <= maxf) {
    // The frame exists: accept the same bytes, refuse others.
    auto got = std::make_shared<std::optional<bool>>();
    std::vector<uint8_t> want(b.begin(), b.end());
    io::ReadCallback cb = [got, want, offset, p](io::ReadOutcome o) -> std::optional<CompletionError> {
      if (!o) return std::nullopt;
      auto& [buf, n] = *o;
      if (n < 0 || static_cast<size_t>(n) != buf->len()) {
        QERROR("short read on WAL frame validation at offset {}, page_id={}: expected {} bytes, got {}", offset, p,
               buf->len(), n);
        return CompletionError::short_read_wal_frame(offset, buf->len(), static_cast<size_t>(std::max(n, 0)));
      }
      *got = std::equal(want.begin(), want.end(), buf->data());
      return std::nullopt;
    };
    auto c = QTRY(begin_read_wal_frame(file, offset + WAL_FRAME_HEADER_SIZE, pool, b.size(), std::move(cb), p,
                                       io_context()));
    QTRY_VOID(io_->wait_for_completion(c));
    if (!got->value_or(false))
      return Err(TolveError(TolveError::Kind::Conflict, fmt::format("frame content differs from the WAL: frame_id={}", f)));
    return {};
  }
  auto page = Page::new_(static_cast<int64_t>(p));
  page->install_bytes(io::Buffer::new_(std::vector<uint8_t>(b.begin(), b.end())));
  page->set_loaded();
  auto img = QTRY(frame_image(page));
  QTRY_VOID(rechain_rewritten_frames());
  WalChecksum prev = maxf == 0 ? h.checksum() : get_last_checksum();
  auto [c, fb] = prepare_wal_frame(*buffer_pool_, h, prev, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(p),
                                   static_cast<uint32_t>(d), img->as_slice());
  auto wc = QTRY(file->pwrite(offset, fb, io::Completion::new_write([](io::WriteOutcome) {})));
  QTRY_VOID(io_->wait_for_completion(wc));
  dirty_->store(true);
  set_last_checksum(c);
  max_frame_.store(f);
  coordination_->cache_frame(p, f);
  if (d != 0) QTRY_VOID(finish_append_frames_commit());
  return {};
}

Result<void> WalFile::rollback(std::optional<WalSavepoint> sp) {
  WalSnapshot s = coordination_->load_snapshot();
  uint64_t frame;
  WalChecksum sum;
  if (sp) {
    if (sp->checkpoint_seq != s.checkpoint_seq)
      return Err(TolveError::internal(fmt::format(
          "savepoint WAL position must be from the current WAL generation | savepoint_checkpoint_seq={}, "
          "authority_checkpoint_seq={}, savepoint_frame={}, authority_max_frame={}",
          sp->checkpoint_seq, s.checkpoint_seq, sp->max_frame, s.max_frame)));
    if (sp->max_frame < s.max_frame)
      return Err(TolveError::internal(fmt::format(
          "savepoint WAL position must not be behind the committed high-water mark | savepoint_frame={}, "
          "authority_max_frame={}",
          sp->max_frame, s.max_frame)));
    frame = sp->max_frame;
    sum = sp->last_checksum;
  } else {
    frame = s.max_frame;
    sum = s.last_checksum;
  }
  coordination_->rollback_cache(frame);
  set_last_checksum(sum);
  max_frame_.store(frame);
  if (!sp) {
    std::unique_lock g(checksum_mu_);
    commit_base_.reset();
  }
  // Frames rewritten in place at or below the savepoint still need their
  // chain computed again; later ones are gone.
  if (!sp || rechain_from_.load() > frame) rechain_from_.store(0);
  if (!sp) reset_internal_states();
  return {};
}

void WalFile::reset_internal_states() {
  {
    std::unique_lock g(ongoing_mu_);
    ongoing_.reset();
  }
  syncing_->store(false);
}

io::IOStep<io::Unit> WalFile::truncate_wal(CheckpointResult& result, std::optional<io::FileSyncType> sync_type) {
  auto file = QTRY(coordination_->prepare_truncate());
  if (!result.wal_truncate_sent) {
    auto c = io::Completion::new_trunc([](io::WriteOutcome o) {
      if (o)
        QDEBUG("WAL file truncated to 0 B");
      else
        QERROR("WAL truncate failed: {}", o.error().to_string());
    });
    c = QTRY(file->truncate(0, std::move(c)));
    result.wal_truncate_sent = true;
    result.wal_max_frame = 0;
    result.wal_total_backfilled = 0;
    return io::IOResult<io::Unit>::io(c);
  }
  if (!result.wal_sync_sent && !sync_type) {
    result.wal_sync_sent = true;
  } else if (!result.wal_sync_sent) {
    auto c = io::Completion::new_sync([](io::WriteOutcome o) {
      if (o)
        QDEBUG("WAL file synced after truncation");
      else
        QERROR("WAL sync failed: {}", o.error().to_string());
    });
    c = QTRY(file->sync(std::move(c), *sync_type));
    result.wal_sync_sent = true;
    return io::IOResult<io::Unit>::io(c);
  }
  return io::io_done();
}

}  // namespace quarn_core::storage
