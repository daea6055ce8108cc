#pragma once
// A small stand-in for the pager: pages as raw images, the commit sequence a
// pager runs over the log, a checkpoint target writing into a database file,
// and helpers that drive sqlite3 as the reference for the file format.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/io/io.h"
#include "quarn_core/io/sync_io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/checkpoint.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_scan.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace wal_test {

using namespace quarn_core;
using namespace quarn_core::storage;
namespace fs = std::filesystem;

// A loaded, dirty page holding `bytes`, as the pager hands it to a commit.
inline PageRef make_page(uint64_t id, std::vector<uint8_t> bytes) {
  auto p = Page::new_(static_cast<int64_t>(id));
  p->install_bytes(io::Buffer::new_(std::move(bytes)));
  p->set_loaded();
  p->set_dirty();
  return p;
}
inline std::vector<uint8_t> bytes_of(const PageRef& p) {
  const auto b = p->read_bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

inline std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void write_all(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("quarn_wal_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& s) const { return path_ / s; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using quarn_test::have_sqlite3;

// Runs sqlite3 on `db` with `sql` on its standard input; returns its output.
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  return quarn_test::sqlite3_output(sql, db.string());
}

// The database file: checkpoint writes land here.
class FilePager final : public CheckpointPager {
 public:
  FilePager(io::FileRef db, uint32_t page_size) : db_(std::move(db)), page_size_(page_size) {}
  Result<std::optional<io::BufferRef>> cache_get_for_checkpoint(uint64_t, uint64_t, uint32_t) override {
    return std::optional<io::BufferRef>{};
  }
  Result<std::vector<io::Completion>> write_pages_vectored(
      const BackfillBatch& batch, std::shared_ptr<InflightBackfill::State> st) override {
    std::vector<io::Completion> out;
    auto remaining = std::make_shared<std::atomic<size_t>>(batch.len());
    ++batches;
    for (const auto& [page, buf] : batch.pages()) {
      auto c = io::Completion::new_write([st, remaining](io::WriteOutcome o) {
        if (!o) st->set_error_once(o.error());
        if (remaining->fetch_sub(1) == 1) st->done.store(true);
      });
      if (fail_writes || written.size() >= fail_after_pages) {
        c.error(CompletionError::io_error(EIO, "write"));
        out.push_back(c);
        continue;
      }
      out.push_back(QTRY(db_->pwrite((page - 1) * page_size_, buf, std::move(c))));
      written.push_back(page);
    }
    return out;
  }
  // With `now` set the checkpoint copies through write_pages_now, as a
  // pager over a file written within the call does; each page then goes as
  // its own write, so a failure can stop the copy inside a run.
  bool writes_pages_now() override { return now; }
  Result<void> write_pages_now(uint64_t first, std::span<const std::span<const uint8_t>> images) override {
    ++batches;
    for (size_t i = 0; i < images.size(); ++i) {
      if (fail_writes || written.size() >= fail_after_pages)
        return Err(TolveError::completion(CompletionError::io_error(EIO, "write")));
      auto n = io::pwrite_now(*db_, (first + i - 1) * page_size_, images[i]);
      if (!n || !*n || **n != page_size_) return Err(TolveError::internal("the test's write did not land"));
      written.push_back(first + i);
    }
    return {};
  }
  bool now = false;
  std::vector<uint64_t> written;
  size_t batches = 0;
  bool fail_writes = false;
  // Writes fail once this many pages are written, as a crash part way
  // through the copy would leave the file.
  size_t fail_after_pages = SIZE_MAX;

 private:
  io::FileRef db_;
  uint32_t page_size_;
};

struct Env {
  std::shared_ptr<io::IO> io = io::UnixIO::new_();
  std::shared_ptr<BufferPool> pool;
  uint32_t page_size;
  explicit Env(uint32_t ps = 4096) : page_size(ps) {
    pool = BufferPool::begin_init(io, kTestingArenaSize);
    EXPECT_TRUE(pool->finalize_with_page_size(ps));
  }
  io::FileRef open(const fs::path& p) {
    auto f = io->open_file(p.string(), io::OpenFlags::Create() | io::OpenFlags::NoLock(), false);
    EXPECT_TRUE(f) << f.error().to_string();
    return *f;
  }
  WalFileSharedRef scan(const fs::path& wal) {
    auto s = open_shared_if_exists(*io, wal.string(), io::OpenFlags::Create() | io::OpenFlags::NoLock());
    EXPECT_TRUE(s) << s.error().to_string();
    return *s;
  }
  void wait(const io::Completion& c) {
    auto r = io->wait_for_completion(c);
    ASSERT_TRUE(r) << r.error().to_string();
  }
};

inline std::vector<PageRef> pages_of(const std::map<uint64_t, std::vector<uint8_t>>& imgs) {
  std::vector<PageRef> out;
  for (const auto& [id, b] : imgs) out.push_back(make_page(id, b));
  return out;
}

// Writes the frames of `pages` as one transaction: committed with
// `db_size` when given, left uncommitted (written but not published)
// otherwise. The caller holds a read transaction.
inline Result<void> write_tx(Env& env, WalFile& wal, const std::vector<PageRef>& pages,
                             std::optional<uint32_t> db_size, bool publish = true, bool begin = true) {
  if (begin) QTRY_VOID(wal.begin_write_tx());
  auto start = QTRY(wal.prepare_wal_start(env.page_size));
  if (start) {
    env.wait(*start);
    env.wait(QTRY(wal.prepare_wal_finish(io::FileSyncType::Fsync)));
  }
  std::vector<PreparedFrames> batches;
  for (size_t i = 0; i < pages.size(); i += WAL_MAX_BATCH_PAGES) {
    size_t n = std::min(WAL_MAX_BATCH_PAGES, pages.size() - i);
    bool last = i + n == pages.size();
    auto b = QTRY(wal.prepare_frames(std::span(pages).subspan(i, n), env.page_size,
                                     last ? db_size : std::nullopt,
                                     batches.empty() ? nullptr : &batches.back()));
    batches.push_back(std::move(b));
  }
  auto file = QTRY(wal.wal_file());
  for (auto& b : batches) {
    auto c = io::Completion::new_write([](io::WriteOutcome) {});
    env.wait(QTRY(file->pwritev(b.offset, b.bufs, std::move(c))));
  }
  env.wait(QTRY(wal.sync(io::FileSyncType::Fsync)));
  wal.commit_prepared_frames(batches);
  wal.finalize_committed_pages(batches);
  if (publish && db_size) QTRY_VOID(wal.finish_append_frames_commit());
  if (publish) QTRY_VOID(wal.end_write_tx());
  return {};
}

inline Result<void> commit(Env& env, WalFile& wal, const std::map<uint64_t, std::vector<uint8_t>>& imgs,
                           uint32_t db_size) {
  QTRY(wal.begin_read_tx());
  auto r = write_tx(env, wal, pages_of(imgs), db_size);
  wal.end_read_tx();
  return r;
}

// Drives a checkpoint to the end as the pager does: copy, sync the database
// file, publish the backfill, and in Truncate mode truncate the log.
inline Result<CheckpointResult> run_checkpoint(Env& env, WalFile& wal, FilePager& pager, io::FileRef db,
                                               CheckpointMode mode) {
  CheckpointResult r;
  for (;;) {
    auto step = wal.checkpoint(pager, mode);
    if (!step) return Err(step.error());
    if (step->is_done()) {
      r = std::move(*step).value();
      break;
    }
    QTRY_VOID(env.io->wait_for_completion(step->completions().single));
  }
  if (r.wal_checkpoint_backfilled > 0 || mode.restarts())
    env.wait(QTRY(db->sync(io::Completion::new_sync([](io::WriteOutcome) {}), io::FileSyncType::Fsync)));
  // A restarted log has no frames left to count as backfilled.
  if (r.wal_checkpoint_backfilled > 0 && !mode.restarts()) QTRY_VOID(wal.publish_backfill(r.wal_total_backfilled));
  if (mode.kind == CheckpointMode::Kind::Truncate) {
    for (;;) {
      auto s = QTRY(wal.truncate_wal(r, io::FileSyncType::Fsync));
      if (s.is_done()) break;
      env.wait(s.completions().single);
    }
  }
  // The pager's run ends by dropping the result, which releases its locks.
  r.maybe_guard.reset();
  return r;
}

inline std::vector<uint8_t> image(uint32_t page_size, uint8_t fill) { return std::vector<uint8_t>(page_size, fill); }

}  // namespace wal_test
