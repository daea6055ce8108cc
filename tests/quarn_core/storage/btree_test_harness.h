#pragma once
// Opens database files made by the sqlite3 command through the pager and
// drives B-tree cursors to completion, waiting on the I/O back end.
#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/io/block_on.h"
#include "quarn_core/io/clock.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/value_ref.h"

namespace quarn_test {

using namespace quarn_core;
using namespace quarn_core::storage;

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

struct OpenDb {
  std::shared_ptr<io::IO> io;
  std::shared_ptr<Pager> pager;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Result<OpenDb> open_db(const std::string& path, bool delayed_reads = false) {
  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  if (delayed_reads) io = std::make_shared<DelayedReadIO>(io);
  PagerSetup setup;
  setup.io = io;
  setup.file = QTRY(io->open_file(path, io::OpenFlags::ReadOnly() | io::OpenFlags::NoLock(), false));
  setup.arena_bytes = 1 << 20;
  auto pager = QTRY(open_pager(std::move(setup)));
  return OpenDb{io, pager};
}

// Runs a resumable step until it is done, waiting for every pending read.
template <class F>
auto block(io::IO& io, F&& step) -> decltype(step()) {
  return io::drive(io, std::forward<F>(step));
}

// The text sqlite3's quote() gives for a value.
inline std::string quote(ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return "NULL";
    case ValueRef::Kind::Numeric: {
      if (v.is_integer()) return std::to_string(v.as_integer());
      std::string s = fmt::format("{}", v.as_float());
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
    case ValueRef::Kind::Text: {
      std::string out = "'";
      for (char c : v.as_text()) {
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    case ValueRef::Kind::Blob: {
      std::string out = "X'";
      for (uint8_t b : v.as_blob()) out += fmt::format("{:02X}", b);
      return out + "'";
    }
  }
  return "?";
}

// "v1|v2|..." of a record, each value quoted.
inline std::string quote_record(const ImmutableRecord& r) {
  auto values = r.get_values();
  if (!values) return "<" + values.error().debug() + ">";
  std::string out;
  for (size_t i = 0; i < values->size(); ++i) out += (i ? "|" : "") + quote((*values)[i]);
  return out;
}

inline std::string temp_db_path(const std::string& name) {
  return fmt::format("/tmp/quarn_btree_{}_{}.db", name, static_cast<long>(getpid()));
}

}  // namespace quarn_test
