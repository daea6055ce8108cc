/*
 * Drives a resumable state machine that reads the log file chunk by chunk and feeds the bytes to a
 * validator. BuildSharedWal::poll issues one read at a time and hands back its completion while it
 * is outstanding; StreamingWalReader then checks the bytes and advances read_offset(), from which
 * poll derives the next read. The reader writes results into the shared state at each commit and a
 * last time in finalize_loading. read_header must have accepted the header before process_chunk
 * runs, since frame size, salts and checksum seed come from it.
 */
#include "quarn_core/storage/wal_scan.h"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>

#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"

namespace quarn_core::storage {

// Both failure paths finalize with header_valid_ still false: the shared state then has zero
// frames and a {0, 0} checksum, and `initialized` is not set here. poll turns away a valid header
// of an unknown format before it calls this.
void StreamingWalReader::read_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < WAL_HEADER_SIZE) {
    finalize_loading();
    return;
  }
  WalHeader h = decode_wal_header(bytes);
  QDEBUG("WAL header: {}", h.debug());
  if (!wal_header_is_valid(h)) {
    // A header that fails validation says nothing trustworthy: start the
    // next generation from a fresh header, so that the next writer draws new
    // salts and takes the database's page size.
    finalize_loading();
    return;
  }
  {
    std::lock_guard g(shared_->header_lock);
    shared_->wal_header = h;
  }
  header_ = h;
  page_size_ = h.page_size;
  // Frame checksums form a chain seeded by the header's checksum. last_valid_checksum_ gets the
  // same seed, so a log with a valid header and no commit still leaves a usable start value in
  // last_checksum.
  running_checksum_ = h.checksum();
  last_valid_checksum_ = h.checksum();
  header_valid_ = true;
  read_offset_ = WAL_HEADER_SIZE;
}

// Holds rw shared, with frame_cache_lock inside it. finalize_loading takes rw exclusively on the
// same thread, so this has to return before that is called.
void StreamingWalReader::publish_pending(uint64_t commit_frame) {
  std::shared_lock g(shared_->rw);
  {
    std::lock_guard c(shared_->frame_cache_lock);
    for (const auto& [frame, page] : pending_pages_) {
      if (frame <= commit_frame) shared_->frame_cache.add(page, frame);
    }
    uint64_t prev = shared_->max_cached_frame.load();
    if (commit_frame > prev) shared_->max_cached_frame.store(commit_frame);
  }
  pending_pages_.clear();
  // Stored after the index has received the frames, so that the limit does not run ahead of what
  // the index can answer.
  shared_->max_frame.store(commit_frame);
}

// Say frames 1 and 2 are valid with db_size 0 and 3, frame 3 is valid with db_size 0, and frame 4
// carries other salts. Frame 2 publishes the pairs of 1 and 2, frame 3 stays pending, and frame 4
// ends the loop. last_valid_frame_ is then 2 and next_frame_ is 4; finalize_loading drops the pair
// of frame 3.
void StreamingWalReader::process_chunk(std::span<const uint8_t> bytes) {
  QDEBUG("WAL chunk read complete");
  const uint64_t frame_size = page_size_ + WAL_FRAME_HEADER_SIZE;
  size_t pos = 0;
  bool stopped = false;
  while (pos + frame_size <= bytes.size()) {
    auto frame = bytes.subspan(pos, frame_size);
    auto [fh, image] = parse_wal_frame_header(frame);
    QDEBUG("process_frames: page_no={}, db_size={}, s1={}, s2={}, c1={}, c2={}", fh.page_no,
           fh.db_size, fh.salt_1, fh.salt_2, fh.checksum_1, fh.checksum_2);
    if (fh.page_no == 0) {
      QDEBUG("process_frames: unexpected page_no, stop reading WAL at initialization phase");
      stopped = true;
      break;
    }
    // A restarted log is overwritten from the front, so whole frames of an earlier generation can
    // still follow the new ones. Their salts differ from the header's, which marks the end of the
    // current log.
    if (fh.salt_1 != header_.salt_1 || fh.salt_2 != header_.salt_2) {
      QDEBUG("WAL_SCAN stop: frame={} salt mismatch frame=({}, {}) header=({}, {})", next_frame_,
             fh.salt_1, fh.salt_2, header_.salt_1, header_.salt_2);
      QDEBUG("process_frames: salt mismatch, stop reading WAL at initialization phase");
      stopped = true;
      break;
    }
    // Checked on a copy: validation advances c, and running_checksum_ takes it over only once the
    // frame has passed.
    WalChecksum c = running_checksum_;
    if (!wal_frame_is_valid(frame, header_, c)) {
      QDEBUG(
          "WAL_SCAN stop: process_frames, checksum mismatch, stop reading WAL at initialization "
          "phase: frame={} checksum mismatch calc=({},{}) file=({},{})",
          next_frame_, c.first, c.second, fh.checksum_1, fh.checksum_2);
      stopped = true;
      break;
    }
    running_checksum_ = c;
    pending_pages_.emplace_back(next_frame_, fh.page_no);
    // A nonzero db_size marks the commit frame of a transaction; only here do the last valid frame
    // and its checksum move.
    if (fh.db_size != 0) {
      last_valid_frame_ = next_frame_;
      last_valid_checksum_ = c;
      QDEBUG("WAL_SCAN commit frame={} page_no={} db_size={}", next_frame_, fh.page_no, fh.db_size);
      publish_pending(next_frame_);
    }
    ++next_frame_;
    pos += frame_size;
  }
  // Accepted frames alone move the offset. When the chunk is used up and the file goes on, the
  // reader stays open and pending_pages_ carries over, since a transaction may span chunks.
  read_offset_ += pos;
  if (stopped || pos < bytes.size() || read_offset_ >= file_size_) finalize_loading();
}

// Takes effect once. poll relies on the done_ check, as it calls this again after process_chunk
// may already have finished the load.
void StreamingWalReader::finalize_loading() {
  if (done_) return;
  std::unique_lock g(shared_->rw);
  QDEBUG("WAL_SCAN finalize last_valid_frame={} pending_pages={} header_valid={}", last_valid_frame_,
         pending_pages_.size(), header_valid_);
  if (last_valid_frame_ == 0) {
    {
      std::lock_guard c(shared_->coverage_lock);
      shared_->frame_cache_coverage = FrameCacheCoverage{};
    }
    shared_->max_frame.store(0);
    // Without a commit this is the header's checksum, or {0, 0} if no header was accepted.
    shared_->last_checksum = last_valid_checksum_;
  } else {
    {
      std::lock_guard c(shared_->frame_cache_lock);
      shared_->frame_cache.truncate_after(last_valid_frame_);
    }
    {
      std::lock_guard c(shared_->coverage_lock);
      shared_->frame_cache_coverage = FrameCacheCoverage{last_valid_frame_, header_.checkpoint_seq,
                                                         header_.salt_1, header_.salt_2, true};
    }
    shared_->max_frame.store(last_valid_frame_);
    // The checksum of the last commit frame, not of the last frame read: the chain has to continue
    // from where the log now ends.
    shared_->last_checksum = last_valid_checksum_;
  }
  if (header_valid_) shared_->initialized.store(true);
  shared_->nbackfills.store(0);
  pending_pages_.clear();
  done_ = true;
  QDEBUG("WAL loading complete: {} frames processed, last commit at frame {}", next_frame_ - 1,
         last_valid_frame_);
}

// The size taken here bounds the whole scan; bytes appended later are not read. A file shorter
// than a header gets no reader and starts in Done, so poll returns the new shared state without a
// read.
Result<BuildSharedWal> BuildSharedWal::begin(std::shared_ptr<io::File> file) {
  uint64_t size = QTRY(file->size());
  BuildSharedWal b;
  b.file_ = file;
  b.file_size_ = size;
  b.shared_ = WalFileShared::new_for_file(file);
  if (size >= WAL_HEADER_SIZE) {
    b.reader_ = std::make_shared<StreamingWalReader>(b.shared_, size);
    b.phase_ = Phase::ReadHeader;
  } else {
    b.phase_ = Phase::Done;
  }
  return b;
}

// The callback shares ownership of a fresh ReadState, so the outcome has a place to land even if
// this object is moved or read_ is reset. Errors are kept in that state for poll to report.
Result<io::Completion> BuildSharedWal::issue_read(uint64_t offset, size_t len) {
  auto st = std::make_shared<ReadState>();
  st->buf = io::make_buffer(io::Buffer::new_temporary(len));
  read_ = st;
  auto c = io::Completion::new_read(st->buf, [st](io::ReadOutcome o) -> std::optional<CompletionError> {
    if (o) {
      st->bytes = o->second;
    } else {
      st->error = o.error();
    }
    return std::nullopt;
  });
  return file_->pread(offset, std::move(c));
}

// Phase changes that need no waiting happen inside the loop. On a pending read the phase stays at
// WaitHeader or WaitChunk, so the next call resumes at the same check.
io::IOStep<WalFileSharedRef> BuildSharedWal::poll() {
  for (;;) {
    switch (phase_) {
      case Phase::ReadHeader:
        completion_ = QTRY(issue_read(0, WAL_HEADER_SIZE));
        phase_ = Phase::WaitHeader;
        break;
      case Phase::WaitHeader: {
        if (!completion_.finished()) return io::IOResult<WalFileSharedRef>::io(completion_);
        if (read_->error) {
          QERROR("WAL header read failed: {}", read_->error->to_string());
          return Err(TolveError::completion(*read_->error));
        }
        // A missing or negative count becomes 0, and the count is capped at the buffer length so
        // that first() stays in range. A short header then reaches read_header as an empty log.
        size_t n = read_->bytes ? static_cast<size_t>(std::max<int32_t>(*read_->bytes, 0)) : 0;
        auto header = read_->buf->as_slice().first(std::min(n, read_->buf->len()));
        // A log that proves itself (magic, checksum) but speaks a format
        // version this engine does not know is refused, not replayed or
        // restarted over: it may hold committed changes in another layout.
        if (header.size() >= WAL_HEADER_SIZE) {
          const WalHeader h = decode_wal_header(header);
          if (wal_header_is_valid(h) && h.file_format != WAL_FILE_FORMAT)
            return Err(TolveError::corrupt(fmt::format("unsupported WAL file format version: {}", h.file_format)));
        }
        reader_->read_header(header);
        read_.reset();
        phase_ = Phase::SubmitChunk;
        break;
      }
      case Phase::SubmitChunk: {
        if (reader_->done()) {
          phase_ = Phase::Done;
          break;
        }
        uint64_t off = reader_->read_offset();
        // Reached when the file ends right behind its header: 32 bytes give offset 32 and size 32,
        // and the log is finalized with no frames.
        if (off >= file_size_) {
          reader_->finalize_loading();
          phase_ = Phase::Done;
          break;
        }
        uint64_t ps = reader_->frame_page_size();
        if (ps == 0) return Err(TolveError::internal("page size not initialized"));
        uint64_t frame = ps + WAL_FRAME_HEADER_SIZE;
        // Rounds the limit down to whole frames, but to no less than one. With 4096-byte pages,
        // and if a frame header takes 24 bytes, a frame is 4120 bytes and 16777216 / 4120 gives
        // 4072 frames, or 16776640 bytes. The next line cuts this to the rest of the file.
        uint64_t len = std::max<uint64_t>(WAL_SCAN_CHUNK_LIMIT / frame, 1) * frame;
        len = std::min(len, file_size_ - off);
        chunk_start_ = off;
        completion_ = QTRY(issue_read(off, static_cast<size_t>(len)));
        phase_ = Phase::WaitChunk;
        break;
      }
      case Phase::WaitChunk: {
        if (!completion_.finished()) return io::IOResult<WalFileSharedRef>::io(completion_);
        if (read_->error) {
          QERROR("WAL chunk read at offset {} failed: {}", chunk_start_, read_->error->to_string());
          return Err(TolveError::completion(*read_->error));
        }
        size_t n = read_->bytes ? static_cast<size_t>(std::max<int32_t>(*read_->bytes, 0)) : 0;
        reader_->process_chunk(read_->buf->as_slice().first(std::min(n, read_->buf->len())));
        read_.reset();
        // A read that yields no whole frame leaves the offset at chunk_start_. Going on would
        // issue the same read forever, so the scan ends instead.
        if (reader_->read_offset() > chunk_start_ && !reader_->done()) {
          phase_ = Phase::SubmitChunk;
        } else {
          reader_->finalize_loading();
          phase_ = Phase::Done;
        }
        break;
      }
      case Phase::Done:
        return io::IOResult<WalFileSharedRef>::done(shared_);
    }
  }
}

Result<WalFileSharedRef> build_shared_wal(std::shared_ptr<io::File> file, io::IO& io) {
  auto b = QTRY(BuildSharedWal::begin(std::move(file)));
  for (;;) {
    auto r = QTRY(b.poll());
    if (r.is_done()) return std::move(r).value();
    QTRY_VOID(io.wait_for_completion(r.completions().single));
  }
}

Result<OpenSharedWal> open_shared_if_exists_begin(io::IO& io, std::string_view wal_path,
                                                  io::OpenFlags flags) {
  auto f = io.open_file(wal_path, flags, false);
  if (!f) {
    const CompletionError* ce = f.error().completion_error();
    // ENOENT can arrive under either of two error kinds, and both count as a missing file.
    bool not_found = ce && ((ce->kind() == CompletionError::Kind::IOError && ce->error_number() == ENOENT) ||
                            (ce->kind() == CompletionError::Kind::ErrnoIOError && ce->error_number() == ENOENT));
    if (not_found && flags.contains(io::OpenFlags::ReadOnly()))
      return OpenSharedWal{WalFileShared::new_noop(), std::nullopt};
    return Err(f.error());
  }
  // Nothing has been read yet at this point beyond the file's size; the caller drives the scan
  // through `building`.
  auto b = QTRY(BuildSharedWal::begin(*f));
  return OpenSharedWal{nullptr, std::move(b)};
}

Result<WalFileSharedRef> open_shared_if_exists(io::IO& io, std::string_view wal_path,
                                               io::OpenFlags flags) {
  auto o = QTRY(open_shared_if_exists_begin(io, wal_path, flags));
  if (o.ready) return o.ready;
  for (;;) {
    auto r = QTRY(o.building->poll());
    if (r.is_done()) return std::move(r).value();
    QTRY_VOID(io.wait_for_completion(r.completions().single));
  }
}

}  // namespace quarn_core::storage
