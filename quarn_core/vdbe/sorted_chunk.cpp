/*
 * Writes one sorted run to the spill file in segments, then reads it back through a single buffer,
 * one record at a time. A chunk goes through write() once, and its reads start after that write
 * has completed. next_record() drives the reading: parse() cuts an entry out at pos_, and read()
 * moves the unparsed tail to the front and asks for more. I/O callbacks hold the shared part by
 * shared_ptr and never touch the chunk object, so pos_ and parsed_ belong to the calling thread
 * alone.
 */
#include "quarn_core/vdbe/sorted_chunk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/varint.h"

namespace quarn_core::vdbe {

const char* debug(SortedChunkIOState s) {
  switch (s) {
    case SortedChunkIOState::WaitingForRead: return "WaitingForRead";
    case SortedChunkIOState::ReadComplete: return "ReadComplete";
    case SortedChunkIOState::WaitingForWrite: return "WaitingForWrite";
    case SortedChunkIOState::WriteComplete: return "WriteComplete";
    case SortedChunkIOState::WriteError: return "WriteError";
    case SortedChunkIOState::ReadEOF: return "ReadEOF";
    case SortedChunkIOState::None: return "None";
  }
  return "?";
}

// The read buffer is only sized here; the first read() allocates it, so a chunk still being
// written holds none.
SortedChunk::SortedChunk(io::FileRef file, uint64_t start, uint64_t size, size_t read_buffer_len)
    : file_(std::move(file)),
      start_(start),
      size_(size),
      buffer_len_(static_cast<size_t>(std::min<uint64_t>(read_buffer_len, size))),
      shared_(std::make_shared<Shared>()) {}

SortedChunkIOState SortedChunk::io_state() const {
  std::lock_guard g(shared_->mu);
  return shared_->state;
}

// `fill` is called only during this call and in file order, so it may refer to the caller's locals
// and carry its position from one segment to the next. `on_write_error` must not be null: a
// failing segment stores through it.
Result<io::Completion> SortedChunk::write(uint64_t segment_len, const std::function<void(std::span<uint8_t>)>& fill,
                                          std::shared_ptr<std::atomic<bool>> on_write_error) {
  if (size_ == 0 || segment_len == 0) return Err(TolveError::internal("chunk write of no bytes"));
  {
    std::lock_guard g(shared_->mu);
    if (shared_->state != SortedChunkIOState::None) {
      return Err(TolveError::internal(fmt::format("new chunk in state {}", debug(shared_->state))));
    }
    // Set before a segment is issued, because a callback may run before pwrite returns and its
    // final state must not be overwritten.
    shared_->state = SortedChunkIOState::WaitingForWrite;
  }
  // What the segments of this write share: how many are still out.
  struct Progress {
    std::atomic<size_t> remaining;
    std::atomic<bool> failed{false};
  };
  auto progress = std::make_shared<Progress>();
  // Rounded up: 10 bytes in segments of 4 make (10 + 3) / 4 = 3 writes, of 4, 4 and 2 bytes. The
  // full count is in place before the first write, so an early finisher cannot bring it to zero.
  progress->remaining = static_cast<size_t>((size_ + segment_len - 1) / segment_len);
  auto finish_segment = [shared = shared_, progress, flag = std::move(on_write_error)](bool ok) {
    if (!ok) {
      // Stored before the count drops, so that whichever segment finishes last sees the failure
      // and does not turn WriteError into WriteComplete.
      progress->failed = true;
      flag->store(true);
      std::lock_guard g(shared->mu);
      shared->state = SortedChunkIOState::WriteError;
    }
    if (progress->remaining.fetch_sub(1) == 1 && !progress->failed) {
      std::lock_guard g(shared->mu);
      shared->state = SortedChunkIOState::WriteComplete;
    }
  };

  std::vector<io::Completion> issued;
  uint64_t pos = start_;
  for (uint64_t left = size_; left > 0;) {
    const uint64_t len = std::min(left, segment_len);
    io::BufferRef segment = io::make_buffer(io::Buffer::new_temporary(static_cast<size_t>(len)));
    fill(std::span<uint8_t>(segment->as_mut_ptr(), static_cast<size_t>(len)));
    const int64_t expected = static_cast<int64_t>(len);
    io::Completion c = io::Completion::new_write([finish_segment, expected](io::WriteOutcome r) {
      if (!r) return finish_segment(false);
      if (static_cast<int64_t>(*r) < expected) {
        QERROR("wrote({}) less than expected({})", *r, expected);
        return finish_segment(false);
      }
      finish_segment(true);
    });
    auto w = file_->pwrite(pos, std::move(segment), c);
    if (!w) return std::unexpected(std::move(w).error());
    issued.push_back(std::move(*w));
    pos += len;
    left -= len;
  }
  if (issued.size() == 1) return issued.front();
  io::CompletionGroup group([](io::WriteOutcome) {});
  for (const io::Completion& c : issued) group.add(c);
  return std::move(group).build();
}

// Takes no lock itself: the caller holds the mutex or knows that no read is out. read() calls it
// with the mutex held, which a second lock here would deadlock.
bool SortedChunk::all_read() const {
  return shared_->total_read >= size_ || shared_->file_ended;
}

Result<std::optional<io::Completion>> SortedChunk::read() {
  size_t want = 0;
  {
    std::lock_guard g(shared_->mu);
    Shared& s = *shared_;
    if (s.buf.empty()) s.buf.assign(buffer_len_, 0);
    // The entries before pos_ are handed out: what is left (at most a
    // partial entry) moves to the front, making room for the read.
    if (pos_ > 0) {
      // The ranges may overlap, hence memmove. With 4096 valid bytes and pos_ at 4000, the last 96
      // move to the front and 4000 become free. Payload views into the buffer are invalid from
      // here on.
      std::memmove(s.buf.data(), s.buf.data() + pos_, s.len - pos_);
      s.len -= pos_;
      pos_ = 0;
    }
    // The inner min keeps the subtraction from wrapping below zero.
    want = static_cast<size_t>(std::min<uint64_t>(s.buf.size() - s.len, size_ - std::min(s.total_read, size_)));
    if (s.file_ended) want = 0;
    // Either the buffer is full or nothing is left to fetch; only the latter changes the state to
    // ReadEOF.
    if (want == 0) {
      if (all_read()) s.state = SortedChunkIOState::ReadEOF;
      return std::optional<io::Completion>();
    }
    s.state = SortedChunkIOState::WaitingForRead;
    // Relaxed is enough: only the chunk's own thread reads the flag, and the callback starts by
    // taking the mutex released below.
    s.reading.store(true, std::memory_order_relaxed);
  }
  auto buf = io::make_buffer(io::Buffer::new_temporary(want));
  io::Completion c = io::Completion::new_read(
      buf, [shared = shared_, want](io::ReadOutcome r) -> std::optional<CompletionError> {
        if (!r) return std::nullopt;
        const int32_t n = r->second;
        if (n < 0) return CompletionError::io_error(EIO, "sorter read");
        std::lock_guard g(shared->mu);
        if (n == 0) {
          shared->file_ended = true;
          shared->state = SortedChunkIOState::ReadEOF;
          shared->reading.store(false, std::memory_order_release);
          return std::nullopt;
        }
        // Never more than was asked for, whatever the back end claims.
        const size_t got = std::min({static_cast<size_t>(n), want, r->first->len(), shared->buf.size() - shared->len});
        std::memcpy(shared->buf.data() + shared->len, r->first->data(), got);
        shared->len += got;
        shared->total_read += got;
        shared->state = SortedChunkIOState::ReadComplete;
        shared->reading.store(false, std::memory_order_release);
        return std::nullopt;
      });
  // Resumes after the bytes that really arrived: with start_ 8192 and 100 bytes delivered, the
  // next read is at 8292. No lock is needed for total_read, as this read's callback cannot run
  // yet.
  auto issued = file_->pread(start_ + shared_->total_read, c);
  if (!issued) return std::unexpected(std::move(issued).error());
  return std::optional<io::Completion>(std::move(*issued));
}

bool SortedChunk::entry_ready() const {
  const Shared& s = *shared_;
  if (pos_ >= s.len) return false;
  const VarintRead l = decode_varint(s.buf.data() + pos_, s.len - pos_);
  // The varint was decoded within these bytes, so subtracting its length cannot wrap.
  return l.len != 0 && l.value <= s.len - pos_ - l.len;
}

// Success with parsed_ still null means that more bytes are needed; next_record() then decides
// between reading on and reporting the end.
Result<void> SortedChunk::parse(std::vector<ChunkRecordPtr>& spare) {
  const std::unique_lock g = lock_if_reading();
  Shared& s = *shared_;
  if (pos_ >= s.len) return {};
  const VarintRead l = decode_varint(s.buf.data() + pos_, s.len - pos_);
  const char* problem = nullptr;
  if (l.len == 0) {
    problem = "Invalid varint";
  } else if (l.value > s.len - pos_ - l.len) {
    problem = "Incomplete record";
  }
  if (problem) {
    // A partial entry is completed by the next read, unless nothing more
    // is coming.
    if (all_read()) return Err(TolveError::corrupt(problem));
    return {};
  }
  ChunkRecordPtr rec;
  if (!spare.empty()) {
    rec = std::move(spare.back());
    spare.pop_back();
  } else {
    rec = std::make_unique<ChunkRecord>();
  }
  const uint8_t* p = s.buf.data() + pos_ + l.len;
  rec->payload = std::span<const uint8_t>(p, static_cast<size_t>(l.value));
  // A spare record may still carry the error of its earlier use.
  rec->deferred_error.reset();
  parsed_ = std::move(rec);
  // A 300-byte payload has a two-byte length, so pos_ moves by 302. The bytes themselves stay
  // until the next read() moves the tail over them.
  pos_ += l.len + static_cast<size_t>(l.value);
  return {};
}

// Can be called again after each wait. In Start it goes on looking for a whole entry; in Finish
// the record is already in parsed_, and read_ahead_issued_ stops a second read from being issued
// for it.
io::IOStep<ChunkRecordPtr> SortedChunk::next_record(std::vector<ChunkRecordPtr>& spare) {
  using R = io::IOResult<ChunkRecordPtr>;
  for (;;) {
    if (next_state_ == NextState::Start) {
      if (!parsed_) {
        QTRY_VOID(parse(spare));
        if (!parsed_) {
          bool exhausted = false, ended = false;
          {
            const std::unique_lock g = lock_if_reading();
            exhausted = shared_->total_read >= size_ && shared_->len == pos_;
            ended = shared_->file_ended;
          }
          if (exhausted) return R(ChunkRecordPtr());
          // The file ended before the chunk did: its remaining rows are
          // gone, which must not pass for a normal end.
          if (ended) return Err(TolveError::corrupt("Incomplete record"));
          auto c = QTRY(read());
          // The entry is incomplete, yet read() had no room or nothing left to ask for, so waiting
          // would never complete it.
          if (!c) return Err(TolveError::corrupt("Incomplete record"));
          if (!(c->finished() && c->succeeded())) return R::io(std::move(*c));
          continue;
        }
      }
      next_state_ = NextState::Finish;
      read_ahead_issued_ = false;
    }
    if (!read_ahead_issued_) {
      bool need_read;
      {
        const std::unique_lock g = lock_if_reading();
        // pos_ is already past the record in parsed_, so this asks about the entry after it.
        need_read = !entry_ready() && !all_read();
      }
      if (need_read) {
        // The read moves what is left of the buffer to its front, over the
        // record just cut out.
        parsed_->keep();
        read_ahead_issued_ = true;
        auto c = QTRY(read());
        if (c && !(c->finished() && c->succeeded())) return R::io(std::move(*c));
      }
    }
    next_state_ = NextState::Start;
    // The move leaves parsed_ null, which makes the next call parse a new entry.
    return R(std::move(parsed_));
  }
}

void SortedChunk::release_buffer() {
  std::lock_guard g(shared_->mu);
  // The swap gives the memory back, which clear() would not. total_read is kept and len equals
  // pos_ again, so next_record() still reports the chunk as exhausted.
  std::vector<uint8_t>().swap(shared_->buf);
  shared_->len = 0;
  pos_ = 0;
}

}  // namespace quarn_core::vdbe
