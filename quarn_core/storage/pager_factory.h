#pragma once
// Building a pager: the database storage over the file, the log handle, the
// page cache and the buffer pool, with the page size and reserved bytes the
// file's header declares. Connections open through the database's resumable
// init, which reads the header without blocking and assembles with
// build_pager; tools, benchmarks, fuzz targets and tests use open_pager.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "quarn_core/io/file.h"
#include "quarn_core/io/io.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::storage {

struct WalFileShared;

// The page size and the reserved bytes at the end of every page.
struct PageGeometry {
  uint32_t page_size = static_cast<uint32_t>(kDefaultPageSize);
  // Unknown until a header is read; the pager then reads page 1 for it.
  std::optional<uint8_t> reserved_space;

  // The geometry of a file's first bytes, hostile ones included: NotADB
  // when fewer than 100 bytes came back, Corrupt for a page size that is no
  // power of two in [512, 65536] or, in a plain file, for reserved bytes that
  // leave fewer than 480 usable ones per page.
  static Result<PageGeometry> from_header(std::span<const uint8_t> header);
  // A log holding frames was written with its own page size, which wins
  // over the header's (a page size change not yet checkpointed).
  Result<void> follow_log(const WalFileShared& shared);
};

// The parts of a pager. Only `io` and the file (`storage`, or `file` to
// wrap) are required; the shared parts (pool, log state, page 1 slot and its
// lock) are passed in when several pagers are connections of one database.
struct PagerSetup {
  std::shared_ptr<io::IO> io;
  io::FileRef file;
  DatabaseStorageRef storage;  // made over `file` when null
  // The log: a ready handle, or the shared state a new handle is made over;
  // neither for a database without a log.
  WalRef wal;
  std::shared_ptr<WalFileShared> shared_wal;
  std::shared_ptr<BufferPool> pool;  // made with `arena_bytes` when null
  size_t arena_bytes = kDefaultArenaSize;
  size_t cache_pages = kDefaultPageCacheSize;
  std::shared_ptr<std::mutex> page1_lock;
  // Page 1 of a database not yet written; open_pager fills it for an empty
  // file, with the first page of `new_page_size` bytes.
  std::shared_ptr<PendingPage1> pending_page1;
  uint32_t new_page_size = static_cast<uint32_t>(kDefaultPageSize);
  IOContext io_context;
};

// Assembles the pager without I/O. With a geometry (an existing file, or a
// new one whose page size is settled) the pool is finalised for its page
// size, unless page 1 is still pending, and the pager takes it; without one,
// the pager reads page 1 when first asked.
Result<std::shared_ptr<Pager>> build_pager(PagerSetup setup, const std::optional<PageGeometry>& geometry);

// Reads the header of the file (an empty file becomes a database whose page
// 1, of `new_page_size` bytes, is written by the first write transaction)
// and assembles the pager. Blocks the calling thread for the header read.
// This is the first opener's call: further connections sharing its pool,
// log state and page 1 slot use build_pager, since the file they would read
// may still lack the page 1 the first one holds.
Result<std::shared_ptr<Pager>> open_pager(PagerSetup setup);

}  // namespace quarn_core::storage
