// The sub-journal's records: a memory part, then a temporary file written a
// record at a time, read back and cut wherever a savepoint ends, on back
// ends that take their I/O at once and ones that finish it later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/subjournal.h"
#include "tests/quarn_core/delayed_read_io.h"

namespace {

using namespace quarn_core;
using quarn_core::storage::SubjournalRecords;

// A back end whose files refuse every write once `fail` is set, and which
// opens none with `refuse_open`.
class FailingWriteIO final : public io::IO {
 public:
  explicit FailingWriteIO(std::shared_ptr<io::IO> inner) : inner_(std::move(inner)) {}
  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return false; }
  io::MonotonicInstant current_time_monotonic() const override { return io::system_monotonic_now(); }
  io::WallClockInstant current_time_wall_clock() const override { return io::system_wall_clock_now(); }
  bool fail = false;
  bool refuse_open = false;

 private:
  std::shared_ptr<io::IO> inner_;
};

class FailingWriteFile final : public io::File {
 public:
  FailingWriteFile(io::FileRef inner, const FailingWriteIO* io) : inner_(std::move(inner)), io_(io) {}
  Result<void> lock_file(bool exclusive) override { return inner_->lock_file(exclusive); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override { return inner_->pread(pos, std::move(c)); }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef buffer, io::Completion c) override {
    if (io_->fail) return Err(TolveError::completion(CompletionError::io_error(28, "pwrite")));
    return inner_->pwrite(pos, std::move(buffer), std::move(c));
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override { return inner_->sync(std::move(c), t); }
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> buffers, io::Completion c) override {
    if (io_->fail) return Err(TolveError::completion(CompletionError::io_error(28, "pwritev")));
    return inner_->pwritev(pos, std::move(buffers), std::move(c));
  }
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override { return inner_->truncate(len, std::move(c)); }

 private:
  io::FileRef inner_;
  const FailingWriteIO* io_;
};

Result<io::FileRef> FailingWriteIO::open_file(std::string_view path, io::OpenFlags flags, bool direct) {
  if (refuse_open) return Err(TolveError::completion(CompletionError::io_error(13, "open")));
  io::FileRef f = QTRY(inner_->open_file(path, flags, direct));
  return io::FileRef(std::make_shared<FailingWriteFile>(std::move(f), this));
}

// What the journal should hold: per record, its page number and the byte
// its image is filled with.
class Model {
 public:
  Model(SubjournalRecords& r, size_t page_size) : r_(r), page_size_(page_size) {}
  void append(size_t n) {
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(try_append()) << next_;
  }
  // One record more, kept in the model only when the journal took it.
  bool try_append() {
    const auto pgno = static_cast<uint32_t>(1 + next_++);
    const auto fill = static_cast<uint8_t>(pgno * 37);
    const std::vector<uint8_t> image(page_size_, fill);
    if (!r_.append(pgno, image)) return false;
    held_.emplace_back(pgno, fill);
    return true;
  }
  void truncate(size_t records) {
    r_.truncate(records * (page_size_ + 4));
    held_.resize(std::min(records, held_.size()));
  }
  void check() const {
    ASSERT_EQ(r_.size(), held_.size() * (page_size_ + 4));
    // Backwards, as no rollback reads, so that each read lands elsewhere
    // than the one before.
    for (size_t i = held_.size(); i-- > 0;) {
      auto rec = r_.read(i * (page_size_ + 4));
      ASSERT_TRUE(rec) << i;
      ASSERT_EQ(rec->pgno, held_[i].first) << i;
      ASSERT_EQ(rec->image.size(), page_size_);
      ASSERT_TRUE(std::all_of(rec->image.begin(), rec->image.end(), [&](uint8_t b) { return b == held_[i].second; }))
          << i;
    }
  }
  size_t records() const { return held_.size(); }

 private:
  SubjournalRecords& r_;
  size_t page_size_;
  size_t next_ = 0;
  std::vector<std::pair<uint32_t, uint8_t>> held_;
};

enum class Backend { Unix, Delayed, Unopenable, None };

// A statement's records fill the memory part and go on in the file; a
// savepoint's end anywhere (in the file, in memory) cuts them, and the
// records after it are written over the old ones. The memory held stays
// within the memory part and the one record on its way to the file, unless
// temp_store keeps everything in memory, there is no back end to spill to,
// or it makes no file; a statement's end gives it all back.
TEST(Subjournal, RecordsReadBackWhereverTheyAreKept) {
  struct Case {
    const char* name;
    Backend backend;
    size_t page_size;
    uint8_t temp_store;
  };
  const Case cases[] = {
      {"4 KiB pages", Backend::Unix, 4096, 0},
      {"512-byte pages", Backend::Unix, 512, 1},
      {"64 KiB pages: a record a chunk", Backend::Unix, 65536, 0},
      {"writes and reads finished later", Backend::Delayed, 4096, 0},
      {"temp_store memory", Backend::Unix, 4096, 2},
      {"no file can be made", Backend::Unopenable, 4096, 0},
      {"no back end", Backend::None, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<io::IO> backend;
    if (c.backend == Backend::Unix) backend = std::make_shared<io::UnixIO>();
    if (c.backend == Backend::Delayed) backend = std::make_shared<quarn_test::DelayedReadIO>(std::make_shared<io::UnixIO>());
    if (c.backend == Backend::Unopenable) {
      auto refusing = std::make_shared<FailingWriteIO>(std::make_shared<io::UnixIO>());
      refusing->refuse_open = true;
      backend = refusing;
    }
    SubjournalRecords r(backend);
    r.set_temp_store(c.temp_store);
    Model m(r, c.page_size);
    const size_t n = 3 * SubjournalRecords::kMemoryBytes / c.page_size + 5;
    const bool spills = backend && c.temp_store != 2 && c.backend != Backend::Unopenable;
    const size_t bound = std::max<size_t>(SubjournalRecords::kMemoryBytes, c.page_size) / c.page_size + 1;
    for (int statement = 0; statement < 2; ++statement) {
      m.append(n);
      m.check();
      EXPECT_EQ(r.has_file(), spills);
      if (spills) EXPECT_LE(r.records_in_memory(), bound);
      else EXPECT_GE(r.records_in_memory(), n);
      for (size_t cut : {n - 1, n - 3, 3 * n / 4, n / 2, n / 3, size_t{2}, size_t{0}}) {
        SCOPED_TRACE(cut);
        m.truncate(cut);
        m.check();
        m.append(n / 4 + 1);
        m.check();
      }
      // The statement ends; the next starts from an empty journal in the
      // same transaction, on the file already made, and with no more than
      // one chunk kept for its first records.
      m.truncate(0);
      EXPECT_LE(r.records_in_memory(), std::max<size_t>(1, SubjournalRecords::kChunkBytes / c.page_size));
    }
    r.release();
    EXPECT_EQ(r.size(), 0u);
    EXPECT_FALSE(r.has_file());
    EXPECT_EQ(r.records_in_memory(), 0u);
  }
}

// A write to the file that fails fails the append and leaves the journal
// as it was: every record before it reads back, and a savepoint's end cuts
// back into memory as usual.
TEST(Subjournal, AFailedFileWriteLeavesTheJournalAsItWas) {
  auto backend = std::make_shared<FailingWriteIO>(std::make_shared<io::UnixIO>());
  SubjournalRecords r(backend);
  const size_t page = 4096;
  Model m(r, page);
  m.append(SubjournalRecords::kMemoryBytes / page + 1);
  backend->fail = true;
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) failed = !m.try_append();
  ASSERT_TRUE(failed) << "no write reached the file";
  m.check();
  EXPECT_FALSE(m.try_append());
  m.check();
  m.truncate(2);
  m.check();
  backend->fail = false;
  m.append(SubjournalRecords::kMemoryBytes / page * 2);
  m.check();
}

}  // namespace
