/*
 * Makes a temporary tree's storage in two calls: first the file, then the pager that is built on
 * it. The pager takes its I/O back end from the main pager, and its buffer pool too where page
 * sizes allow, but its cache limit depends on the page size alone. A failed step returns its error
 * in place of a pager.
 */
#include "quarn_core/vdbe/ephemeral_pager.h"

#include <algorithm>

#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"

namespace quarn_core::vdbe {

size_t ephemeral_cache_pages(uint32_t page_size) {
  const uint32_t size = std::max<uint32_t>(page_size, 512);
  // A page size below 512, zero included, is counted as 512, and large pages still get at least 16
  // cache pages.
  return std::max<size_t>(storage::PageCache::pages_within_bytes(kEphemeralCacheBytes, size), 16);
}

Result<io::TempFile> ephemeral_file(const io::IORef& io, uint8_t temp_store) {
  // Room for page 1, which the tree's first transaction writes at once.
  constexpr uint64_t kInMemoryBytes = uint64_t{64} << 10;
  if (temp_store == 2) return io::TempFile::with_temp_store(io, temp_store);
  return io::TempFile::deferred(io, kInMemoryBytes);
}

Result<std::shared_ptr<storage::Pager>> new_ephemeral_pager(const std::shared_ptr<storage::Pager>& main,
                                                            const io::TempFile& file, uint32_t page_size) {
  std::shared_ptr<io::IO> io = main ? main->io() : nullptr;
  if (!io) return Err(TolveError::internal("no I/O back end for an ephemeral table"));
  std::shared_ptr<storage::BufferPool> pool = main->buffer_pool();
  // A main page size of zero counts as agreeing; with 4096 there and 8192 asked for, a separate 4
  // MiB pool is made.
  if (!pool || (main->page_size() && main->page_size() != page_size)) {
    pool = storage::BufferPool::begin_init(io, size_t{4} << 20);
    QTRY_VOID(pool->finalize_with_page_size(page_size));
  }
  storage::PagerSetup setup;
  setup.io = io;
  setup.file = file.file();
  setup.pool = std::move(pool);
  setup.cache_pages = ephemeral_cache_pages(page_size);
  setup.pending_page1 = std::make_shared<storage::PendingPage1>(storage::default_page1(std::nullopt));
  auto pager = QTRY(storage::build_pager(std::move(setup), std::nullopt));
  pager->keep_clean_share(kEphemeralCleanPercent);
  if (page_size != storage::kDefaultPageSize) {
    QTRY_VOID(pager->set_initial_page_size(storage::PageSize::from_size(page_size)));
  }
  return pager;
}

}  // namespace quarn_core::vdbe
