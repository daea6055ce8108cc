#pragma once
// An I/O back end whose write-ahead-log files (or the files of another
// ending) fail on demand, for tests of how failed reads, writes, syncs and
// truncations surface.
#include <memory>
#include <string>
#include <string_view>

#include "quarn_core/completion_error.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"

namespace quarn_test {

namespace io = quarn_core::io;
using quarn_core::CompletionError;
using quarn_core::Result;

// The log file of a database, with failures switched on by the test.
struct Faults {
  bool writes = false, syncs = false, reads = false, truncates = false;
  // Failing writes store their bytes first, as a write whose error comes
  // after the data reached the file.
  bool writes_land = false;
  int sync_calls = 0;
};
class FaultyFile final : public io::File {
 public:
  FaultyFile(io::FileRef inner, std::shared_ptr<Faults> f) : inner_(std::move(inner)), f_(std::move(f)) {}
  Result<void> lock_file(bool e) override { return inner_->lock_file(e); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override {
    if (f_->reads) return fail(c, "read");
    return inner_->pread(pos, std::move(c));
  }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef b, io::Completion c) override {
    if (f_->writes) {
      if (f_->writes_land) (void)inner_->pwrite(pos, std::move(b), io::Completion::new_write([](io::WriteOutcome) {}));
      return fail(c, "write");
    }
    return inner_->pwrite(pos, std::move(b), std::move(c));
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override {
    ++f_->sync_calls;
    if (f_->syncs) return fail(c, "sync");
    return inner_->sync(std::move(c), t);
  }
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> b, io::Completion c) override {
    if (f_->writes) {
      if (f_->writes_land) (void)inner_->pwritev(pos, std::move(b), io::Completion::new_write([](io::WriteOutcome) {}));
      return fail(c, "write");
    }
    return inner_->pwritev(pos, std::move(b), std::move(c));
  }
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override {
    if (f_->truncates) return fail(c, "truncate");
    return inner_->truncate(len, std::move(c));
  }

 private:
  static Result<io::Completion> fail(io::Completion c, const char* op) {
    c.error(CompletionError::io_error(EIO, op));
    return c;
  }
  io::FileRef inner_;
  std::shared_ptr<Faults> f_;
};
class FaultyIO final : public io::IO {
 public:
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  std::string faulted_suffix = "-wal";
  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override {
    auto f = QTRY(inner_->open_file(path, flags, direct));
    if (!path.ends_with(faulted_suffix)) return f;
    return io::FileRef(std::make_shared<FaultyFile>(f, faults));
  }
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return false; }

 private:
  std::shared_ptr<io::IO> inner_ = io::UnixIO::new_();
};

}  // namespace quarn_test
