#include "quarn_core/mvcc/persistent_storage/logical_log.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "quarn_core/coding.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/io/sync_io.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/persistent_storage/log_frame.h"

namespace quarn_core::mvcc::persistent_storage {

namespace {

// A write whose reported byte count differs from what was handed over has
// failed, though the back end called it a success: the waiter sees an error.
std::pair<io::Completion, io::Completion> checked_write(size_t expected, std::function<void()> on_success) {
  io::Completion outer = io::Completion::new_write({});
  io::Completion inner = io::Completion::new_write([outer, expected, on_success = std::move(on_success)](
                                                       io::WriteOutcome o) {
    if (o && static_cast<size_t>(*o) != expected) {
      QERROR("wrote({}) != expected({})", *o, expected);
      outer.error(CompletionError::short_write());
      return;
    }
    if (o && on_success) on_success();
    outer.callback(o);
  });
  return {inner, outer};
}

uint32_t image_checksum(const LogHeader& h) {
  const auto image = h.image();
  return read_le32(image.data() + 52);
}

io::Completion truncate_completion() {
  return io::Completion::new_trunc([](io::WriteOutcome o) {
    if (!o) QERROR("logical_log_truncate failed: {}", o.error().to_string());
  });
}

}  // namespace

LogicalLog::LogicalLog(io::FileRef file, std::shared_ptr<io::IO> io,
                       std::shared_ptr<const storage::EncryptionContext> enc)
    : file_(std::move(file)), io_(std::move(io)), enc_(std::move(enc)) {}

LogHeader LogicalLog::fresh_header() { return LogHeader::fresh(static_cast<uint64_t>(io_->generate_random_number())); }

void LogicalLog::settle_header() {
  const int v = header_writes_->completed_version.load(std::memory_order_acquire);
  if (header_ && v > header_->version) header_->version = static_cast<uint8_t>(v);
}

std::optional<LogHeader> LogicalLog::header() {
  settle_header();
  return header_;
}

Result<io::Completion> LogicalLog::start_header_write(const LogHeader& h) {
  const auto image = h.image();
  auto buffer = std::make_shared<io::Buffer>(io::Buffer::new_(std::vector<uint8_t>(image.begin(), image.end())));
  const int version = h.version;
  auto [inner, outer] = checked_write(kLogHeaderSize, [writes = header_writes_, version] {
    int cur = writes->completed_version.load(std::memory_order_acquire);
    while (cur < version && !writes->completed_version.compare_exchange_weak(cur, version)) {
    }
  });
  QTRY(file_->pwrite(0, std::move(buffer), inner));
  return outer;
}

Result<io::Completion> LogicalLog::write_header(LogHeader header) {
  auto c = QTRY(start_header_write(header));
  header.checksum = image_checksum(header);
  header_ = header;
  return c;
}

Result<io::Completion> LogicalLog::update_header() {
  if (header_) return write_header(*header_);
  if (offset_ != 0) return Err(TolveError::internal("Logical log header not initialized"));
  return write_header(fresh_header());
}

Result<LogHeader> LogicalLog::resalted_header() {
  if (header_) {
    LogHeader h = *header_;
    h.salt = static_cast<uint64_t>(io_->generate_random_number());
    return h;
  }
  if (offset_ != 0) return Err(TolveError::internal("Logical log header not initialized"));
  return fresh_header();
}

Result<io::Completion> LogicalLog::reset_to_fresh_header() {
  LogHeader h = QTRY(resalted_header());
  // The log moves to its new salt before any I/O starts: appends go to 0
  // from now on, header included, so no frame is ever chained from a salt
  // that the file's header does not hold, whichever I/O fails.
  h.checksum = image_checksum(h);
  header_ = h;
  running_crc_ = h.chain_seed();
  pending_write_.reset();
  offset_ = 0;
  io::CompletionGroup group({});
  group.add(QTRY(start_header_write(h)));
  group.add(QTRY(file_->truncate(kLogHeaderSize, truncate_completion())));
  return std::move(group).build();
}

Result<std::optional<io::Completion>> LogicalLog::upgrade_header_for_log_tx(const LogRecord& record) {
  if (offset_ == 0 || !record.needs_version_3()) return std::nullopt;
  if (!header_) return Err(TolveError::internal("Logical log header not initialized before portable upgrade"));
  settle_header();
  if (header_->version != kLogVersion) return std::nullopt;
  LogHeader up = *header_;
  up.version = kLogVersionExtensions;
  // The held header says version 3 once this write has completed.
  auto c = QTRY(start_header_write(up));
  header_->checksum = image_checksum(up);
  return c;
}

Result<io::Completion> LogicalLog::truncate(uint64_t checkpointed_ts) {
  if (checkpointed_ts < max_commit_ts_) {
    io::Completion done = io::Completion::new_trunc({});
    done.complete(0);
    return done;
  }
  LogHeader h = QTRY(resalted_header());
  auto c = QTRY(file_->truncate(0, truncate_completion()));
  h.checksum = image_checksum(h);
  header_ = h;
  running_crc_ = h.chain_seed();
  pending_write_.reset();
  offset_ = 0;
  max_commit_ts_ = 0;
  return c;
}

Result<io::Completion> LogicalLog::sync(io::FileSyncType sync_type) {
  // A file that syncs within the call answers at once: an empty completion,
  // none made for every commit of synchronous=FULL to wait on.
  if (auto now = io::sync_now(*file_, sync_type)) {
    if (!*now) return Err(now->error());
    return io::Completion();
  }
  return file_->sync(io::Completion::new_sync([](io::WriteOutcome) { QDEBUG("logical_log_sync finish"); }), sync_type);
}

Result<std::pair<io::Completion, uint64_t>> LogicalLog::frame_and_pwrite_tx(LogRecord record) {
  max_commit_ts_ = std::max(max_commit_ts_, record.tx_timestamp);
  const bool extended = record.needs_extension();
  if (offset_ == 0 && !header_) {
    header_ = fresh_header();
    if (record.needs_version_3()) header_->version = kLogVersionExtensions;
    running_crc_ = header_->chain_seed();
  }
  settle_header();
  if (record.needs_version_3() && header_->version == kLogVersion) {
    if (offset_ != 0)
      return Err(TolveError::internal("portable logical changes require logical log header upgrade before append"));
    header_->version = kLogVersionExtensions;  // the header goes out with this frame
  }
  FrameInput in{record.op_count, record.tx_timestamp, extended, record.portable_changes};
  const FramePlacement at{offset_, &*header_, running_crc_, enc_.get()};
  const FramedRecord framed = QTRY(frame_log_record(record.buf, in, at));
  if (offset_ == 0) header_->checksum = image_checksum(*header_);
  const uint64_t bytes = record.buf.size() - framed.write_from;
  // A file that writes within the call takes the frame at once: no buffer
  // view or completion is made for it, and its bytes' block goes straight
  // back for the next record.
  if (auto now = io::pwrite_now(*file_, offset_, std::span<const uint8_t>(record.buf).subspan(framed.write_from))) {
    if (!*now) return Err(now->error());
    short_writes_before_ = write_check_->short_writes.load(std::memory_order_acquire);
    LogRecord::give_back(std::move(record.buf));
    pending_write_ = framed.checksum;
    return std::pair{io::Completion(), bytes};
  }
  if (write_buffer_ && write_buffer_.use_count() == 1) {
    LogRecord::give_back(write_buffer_->take_block());
    *write_buffer_ = io::Buffer::new_heap_view(std::move(record.buf), framed.write_from);
  } else {
    write_buffer_ = std::make_shared<io::Buffer>(io::Buffer::new_heap_view(std::move(record.buf), framed.write_from));
  }
  // One completion, not a checked pair: the commit waits for it once per
  // transaction, and a write that fell short is caught when the commit
  // confirms it finished (check_finished_write), before anything is
  // published.
  io::Completion c = io::Completion::new_write([check = write_check_, bytes](io::WriteOutcome o) {
    if (o && static_cast<uint64_t>(*o) != bytes) {
      QERROR("wrote({}) != expected({})", *o, bytes);
      check->short_writes.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  short_writes_before_ = write_check_->short_writes.load(std::memory_order_acquire);
  QTRY(file_->pwrite(offset_, write_buffer_, c));
  pending_write_ = framed.checksum;
  return std::pair{c, bytes};
}

Result<void> LogicalLog::check_finished_write() const {
  if (pending_write_ && write_check_->short_writes.load(std::memory_order_acquire) != short_writes_before_)
    return Err(TolveError::completion(CompletionError::short_write()));
  return {};
}

void LogicalLog::recycle_finished_write() {
  if (write_buffer_ && write_buffer_.use_count() == 1) LogRecord::give_back(write_buffer_->take_block());
}

Result<void> LogicalLog::confirm_pending_write(uint64_t bytes) {
  if (!pending_write_) return Err(TolveError::internal("no pending logical log write to confirm"));
  if (bytes > std::numeric_limits<uint64_t>::max() - offset_)
    return Err(TolveError::internal("logical log offset overflow"));
  offset_ += bytes;
  running_crc_ = *pending_write_;
  pending_write_.reset();
  return {};
}

Result<std::optional<io::Completion>> LogicalLog::discard_pending_write() {
  if (!pending_write_) return std::nullopt;
  pending_write_.reset();
  return QTRY(file_->truncate(offset_, truncate_completion()));
}

void LogicalLog::restore(uint64_t offset, uint32_t running_crc) {
  offset_ = offset;
  running_crc_ = running_crc;
}

Result<io::Completion> LogicalLog::rewind(uint64_t offset, uint32_t running_crc) {
  pending_write_.reset();
  offset_ = offset;
  // At 0 the next append writes the held header again, and chains from it.
  running_crc_ = offset == 0 && header_ ? header_->chain_seed() : running_crc;
  return file_->truncate(offset, truncate_completion());
}

void LogicalLog::set_header(const LogHeader& header) {
  header_ = header;
  running_crc_ = header.chain_seed();
}

}  // namespace quarn_core::mvcc::persistent_storage
