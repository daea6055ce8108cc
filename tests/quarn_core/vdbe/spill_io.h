#pragma once
// An I/O back end for spill-file tests: files on disk whose requests can be
// held back until the caller waits (so that every read and write leaves the
// code under test pending) and whose writes and reads can misbehave on
// purpose (short counts, lost bytes, requests that cannot be issued).
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/io/buffer.h"

namespace quarn_test {

using namespace quarn_core;

struct SpillFaults {
  bool delay = false;               // requests finish only when the back end steps
  int short_write_at = -1;          // this write (from 0) reports one byte fewer than it stored
  int fail_write_at = -1;           // this write finishes with an I/O error
  int truncate_write_at = -1;       // this write stores only `truncate_keep` bytes, reporting all
  size_t truncate_keep = 0;
  size_t max_read = SIZE_MAX;       // reads deliver at most this many bytes
  int fail_read_issue_at = -1;      // this read (from 0) cannot be issued
  int fail_read_at = -1;            // this read finishes with an I/O error
};

class SpillIO final : public io::IO {
 public:
  explicit SpillIO(SpillFaults f = {}) : inner_(io::UnixIO::new_()), faults_(f) {}

  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return false; }
  Result<void> step() override {
    if (queue_.empty()) return {};
    auto job = std::move(queue_.front());
    queue_.pop_front();
    job();
    return {};
  }

  int writes = 0;
  int reads = 0;
  size_t held = 0;  // requests that had to wait

  void run(std::function<void()> job) {
    if (faults_.delay) {
      ++held;
      queue_.push_back(std::move(job));
    } else {
      job();
    }
  }
  SpillFaults& f() { return faults_; }

 private:
  std::shared_ptr<io::IO> inner_;
  SpillFaults faults_;
  std::deque<std::function<void()>> queue_;
};

class SpillFile final : public io::File {
 public:
  SpillFile(io::FileRef inner, SpillIO* io) : inner_(std::move(inner)), io_(io) {}
  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override {
    const int n = io_->reads++;
    if (n == io_->f().fail_read_issue_at) return Err(TolveError::internal("read refused"));
    io_->run([inner = inner_, pos, c, n, io = io_] {
      if (n == io->f().fail_read_at) return c.error(CompletionError::io_error(EIO, "read"));
      const size_t want = c.read_buffer()->len();
      auto tmp = io::make_buffer(io::Buffer::new_temporary(want));
      int32_t got = 0;
      io::Completion ic = io::Completion::new_read(tmp, [&](io::ReadOutcome r) -> std::optional<CompletionError> {
        if (r) got = r->second;
        return std::nullopt;
      });
      (void)inner->pread(pos, ic);
      const size_t give = std::min<size_t>(static_cast<size_t>(std::max(got, 0)), io->f().max_read);
      std::memcpy(c.read_buffer()->as_mut_ptr(), tmp->data(), give);
      c.complete(static_cast<int32_t>(give));
    });
    return c;
  }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef buffer, io::Completion c) override {
    const int n = io_->writes++;
    io_->run([inner = inner_, pos, buffer, c, n, io = io_] {
      if (n == io->f().fail_write_at) return c.error(CompletionError::io_error(EIO, "write"));
      const size_t len = buffer->len();
      size_t store = len;
      if (n == io->f().truncate_write_at) store = std::min(len, io->f().truncate_keep);
      auto part = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(buffer->data(), buffer->data() + store)));
      (void)inner->pwrite(pos, part, io::Completion::new_write([](io::WriteOutcome) {}));
      c.complete(static_cast<int32_t>(n == io->f().short_write_at ? len - 1 : len));
    });
    return c;
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType) override {
    c.complete(0);
    return c;
  }
  Result<io::Completion> pwritev(uint64_t, std::vector<io::BufferRef>, io::Completion) override {
    return Err(TolveError::internal("pwritev not used by spill files"));
  }
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override { return inner_->truncate(len, std::move(c)); }

 private:
  io::FileRef inner_;
  SpillIO* io_;
};

inline Result<io::FileRef> SpillIO::open_file(std::string_view path, io::OpenFlags flags, bool direct) {
  io::FileRef f = QTRY(inner_->open_file(path, flags, direct));
  return io::FileRef(std::make_shared<SpillFile>(std::move(f), this));
}

}  // namespace quarn_test
