#pragma once
// A database opened the way the engine opens one (file, log, page cache,
// pager), helpers that run resumable pager steps to the end, a writer of
// schema rows so that hand-laid pages form a valid file, and sqlite3 as the
// reference for the result.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/connection.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_scan.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace pager_test {

using namespace quarn_core;
using namespace quarn_core::storage;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static int n = 0;
    // Memory-backed when the system has it: thousands of fsyncs stay cheap.
    const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = root / ("quarn_pager_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// sqlite3's output for `sql` on `db`, without the final newlines.
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  std::string out = quarn_test::sqlite3_output(sql, db.string());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs a resumable step until it is done, waiting on the I/O back end.
template <class F>
auto run(io::IO& io, F&& step) -> decltype(step()) {
  return io::drive(io, std::forward<F>(step));
}

struct Db {
  std::shared_ptr<io::IO> io;
  fs::path path;
  std::shared_ptr<BufferPool> pool;
  WalFileSharedRef shared;
  DatabaseStorageRef storage;
  std::shared_ptr<PendingPage1> pending;
  std::shared_ptr<std::mutex> page1_lock = std::make_shared<std::mutex>();
  WalRef wal;
  std::shared_ptr<Pager> pager;
  quarn_core::Connection conn;

  // Opens (creating) the database at `path`; a new file starts with a page 1
  // of `page_size` bytes and the context's reserved space.
  Db(fs::path p, uint32_t page_size = 4096, IOContext ctx = {}, size_t cache_pages = kDefaultPageCacheSize,
     std::shared_ptr<io::IO> backend = nullptr)
      : io(backend ? backend : io::UnixIO::new_()), path(std::move(p)) {
    auto file = io->open_file(path.string(), io::OpenFlags::Create() | io::OpenFlags::NoLock(), false);
    EXPECT_TRUE(file) << file.error().to_string();
    auto shared_wal =
        open_shared_if_exists(*io, path.string() + "-wal", io::OpenFlags::Create() | io::OpenFlags::NoLock());
    EXPECT_TRUE(shared_wal) << shared_wal.error().to_string();
    shared = *shared_wal;
    pool = BufferPool::begin_init(io, kTestingArenaSize);
    pending = std::make_shared<PendingPage1>();
    storage = DatabaseFile::new_(*file);
    open(cache_pages, std::move(ctx), page_size);
  }
  // A second connection of the same database: its own log handle, cache and
  // pager over the shared file, log state and pending page 1.
  explicit Db(const Db& first)
      : io(first.io),
        path(first.path),
        pool(first.pool),
        shared(first.shared),
        storage(first.storage),
        pending(first.pending),
        page1_lock(first.page1_lock) {
    open(kDefaultPageCacheSize, first.pager->io_context(), std::nullopt);
  }
  // The first connection reads the header (or makes page 1 of a new file);
  // a later one shares what the first set up and reads page 1 when asked.
  void open(size_t cache_pages, IOContext ctx, std::optional<uint32_t> new_page_size) {
    PagerSetup setup;
    setup.io = io;
    setup.storage = storage;
    setup.shared_wal = shared;
    setup.pool = pool;
    setup.cache_pages = cache_pages;
    setup.page1_lock = page1_lock;
    setup.pending_page1 = pending;
    setup.io_context = std::move(ctx);
    Result<std::shared_ptr<Pager>> opened;
    if (new_page_size) {
      setup.new_page_size = *new_page_size;
      opened = open_pager(std::move(setup));
    } else {
      opened = build_pager(std::move(setup), std::nullopt);
    }
    EXPECT_TRUE(opened) << opened.error().to_string();
    pager = *opened;
    wal = pager->wal();
  }
  ~Db() {
    if (pager && pager->wal() && wal->holds_read_lock()) pager->rollback_tx(conn);
  }

  void begin() {
    ASSERT_TRUE(pager->begin_read_tx());
    auto w = pager->begin_write_tx();
    ASSERT_TRUE(w) << w.error().to_string();
    ASSERT_TRUE(run(*io, [&] { return pager->maybe_allocate_page1(); }));
    conn.set_tx_state(TransactionState::write());
  }
  Result<void> commit() {
    auto r = run(*io, [&] { return pager->commit_tx(conn, true); });
    if (!r) return std::unexpected(r.error());
    return {};
  }
  void rollback() {
    pager->rollback_tx(conn);
    conn.set_tx_state(TransactionState::none());
  }
  PageRef read(uint32_t n) {
    auto r = run(*io, [&] { return pager->read_page(n); });
    EXPECT_TRUE(r) << r.error().to_string();
    auto [p, c] = std::move(*r).value();
    if (c) {
      EXPECT_TRUE(io->wait_for_completion(*c));
    }
    return p;
  }
  PageRef allocate() {
    auto r = run(*io, [&] { return pager->allocate_page(); });
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r).value() : nullptr;
  }
  uint32_t create_table() {
    auto r = run(*io, [&] { return pager->btree_create(CreateBTreeFlags{CreateBTreeFlags::kTable}); });
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->value() : 0;
  }
  Result<void> free(uint32_t n) {
    auto r = run(*io, [&] { return pager->free_page(nullptr, n); });
    if (!r) return std::unexpected(r.error());
    return {};
  }
  DatabaseHeader header() {
    auto r = run(*io, [&] { return pager->read_header_page(); });
    EXPECT_TRUE(r);
    return DatabaseHeader(r->value()->get_contents());
  }
  HeaderRefMut header_mut() {
    auto r = run(*io, [&] { return pager->header_mut(); });
    EXPECT_TRUE(r);
    return r->value();
  }
  void close() {
    if (wal->holds_read_lock()) pager->rollback_tx(conn);
    ASSERT_TRUE(pager->checkpoint_shutdown(true, SyncMode::Full));
  }
};

inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v);
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(tmp[i] | (i ? 0x80 : 0)));
}

// Rewrites the schema table on page 1 (which the caller made dirty) with one
// `CREATE TABLE name(x)` row per (name, root page).
inline void write_schema(const PageRef& page1, const std::vector<std::pair<std::string, uint32_t>>& tables,
                         uint32_t usable) {
  auto b = page1->get_contents();
  std::vector<std::vector<uint8_t>> cells;
  int64_t rowid = 1;
  for (const auto& [name, root] : tables) {
    std::string sql = "CREATE TABLE " + name + "(x)";
    std::vector<uint8_t> hdr, body;
    auto text = [&](const std::string& s) {
      put_varint(hdr, 13 + 2 * s.size());
      body.insert(body.end(), s.begin(), s.end());
    };
    text("table");
    text(name);
    text(name);
    put_varint(hdr, 4);  // 32-bit integer
    for (int i = 3; i >= 0; --i) body.push_back(static_cast<uint8_t>(root >> (8 * i)));
    text(sql);
    std::vector<uint8_t> rec;
    put_varint(rec, hdr.size() + 1);
    rec.insert(rec.end(), hdr.begin(), hdr.end());
    rec.insert(rec.end(), body.begin(), body.end());
    std::vector<uint8_t> cell;
    put_varint(cell, rec.size());
    put_varint(cell, static_cast<uint64_t>(rowid++));
    cell.insert(cell.end(), rec.begin(), rec.end());
    cells.push_back(std::move(cell));
  }
  size_t content = usable;
  std::vector<uint16_t> ptrs;
  for (const auto& c : cells) {
    content -= c.size();
    std::memcpy(b.data() + content, c.data(), c.size());
    ptrs.push_back(static_cast<uint16_t>(content));
  }
  uint8_t* h = b.data() + 100;
  h[0] = 13;
  h[1] = h[2] = 0;
  h[3] = static_cast<uint8_t>(cells.size() >> 8);
  h[4] = static_cast<uint8_t>(cells.size());
  h[5] = static_cast<uint8_t>(content >> 8);
  h[6] = static_cast<uint8_t>(content);
  h[7] = 0;
  for (size_t i = 0; i < ptrs.size(); ++i) {
    h[8 + 2 * i] = static_cast<uint8_t>(ptrs[i] >> 8);
    h[9 + 2 * i] = static_cast<uint8_t>(ptrs[i]);
  }
}

inline uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace pager_test
