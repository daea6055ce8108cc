#pragma once
// A back end that leaves every read pending until the caller runs the I/O:
// each step of a resumable state machine that reads a page returns I/O
// pending once, so tests see that it resumes where it stopped.
#include <deque>
#include <memory>
#include <string_view>
#include <tuple>

#include "quarn_core/io/clock.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/io.h"

namespace quarn_test {

using namespace quarn_core;

// An I/O back end whose reads finish only when the caller waits for them,
// one per step, so that every read a cursor starts leaves it pending.
class DelayedReadIO final : public io::IO {
 public:
  explicit DelayedReadIO(std::shared_ptr<io::IO> inner) : inner_(std::move(inner)) {}
  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return false; }
  io::MonotonicInstant current_time_monotonic() const override { return io::system_monotonic_now(); }
  io::WallClockInstant current_time_wall_clock() const override { return io::system_wall_clock_now(); }
  Result<void> step() override {
    if (queue_.empty()) return {};
    auto [file, pos, c] = std::move(queue_.front());
    queue_.pop_front();
    QTRY_VOID(file->pread(pos, c));
    return {};
  }
  void delay(io::FileRef file, uint64_t pos, io::Completion c) {
    ++delayed_;
    queue_.emplace_back(std::move(file), pos, std::move(c));
  }
  size_t delayed() const { return delayed_; }

 private:
  std::shared_ptr<io::IO> inner_;
  std::deque<std::tuple<io::FileRef, uint64_t, io::Completion>> queue_;
  size_t delayed_ = 0;
};

class DelayedReadFile final : public io::File {
 public:
  DelayedReadFile(io::FileRef inner, DelayedReadIO* io) : inner_(std::move(inner)), io_(io) {}
  Result<void> lock_file(bool exclusive) override { return inner_->lock_file(exclusive); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override {
    io_->delay(inner_, pos, c);
    return c;
  }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef buffer, io::Completion c) override {
    return inner_->pwrite(pos, std::move(buffer), std::move(c));
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override { return inner_->sync(std::move(c), t); }
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> buffers, io::Completion c) override {
    return inner_->pwritev(pos, std::move(buffers), std::move(c));
  }
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override { return inner_->truncate(len, std::move(c)); }

 private:
  io::FileRef inner_;
  DelayedReadIO* io_;
};

inline Result<io::FileRef> DelayedReadIO::open_file(std::string_view path, io::OpenFlags flags, bool direct) {
  io::FileRef f = QTRY(inner_->open_file(path, flags, direct));
  return io::FileRef(std::make_shared<DelayedReadFile>(std::move(f), this));
}

}  // namespace quarn_test
