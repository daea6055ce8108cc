#pragma once
// The private database behind a statement's temporary tree (an ephemeral
// table, or the keys a DISTINCT keeps once its memory is spent): a file of
// its own, with the main database's page size, its own pager and no log.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quarn_core/io/io.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {
class Pager;
}

namespace quarn_core::vdbe {

// What a temporary tree's page cache may hold: 2000 KiB, the budget of
// SQLite's temporary databases (its default cache_size of -2000), whatever
// the main database's cache_size says, each page counted at its whole cost
// (storage::PageCache::pages_within_bytes). Past it the tree spills its
// pages to its file, as SQLite's does.
inline constexpr size_t kEphemeralCacheBytes = size_t{2000} * 1024;
size_t ephemeral_cache_pages(uint32_t page_size);
// The share of that cache kept clean by spilling ahead: a tree built past
// its cache and then probed (IN (SELECT), a DISTINCT's overflow) would
// otherwise leave its cache full of dirty pages written long ago and read
// every probe through the few clean slots left.
inline constexpr unsigned kEphemeralCleanPercent = 50;

// Under temp_store=memory (2) the file is memory only. Otherwise it holds
// in memory no more than page 1 and is made on disk when the cache first
// spills to it: a tree that fits its cache never touches the file system,
// and one that does not keeps no second copy of its pages in memory.
Result<io::TempFile> ephemeral_file(const io::IORef& io, uint8_t temp_store);

// A pager on `file` with a cache of ephemeral_cache_pages, half of it kept
// clean, sharing the main pager's buffer pool when the page sizes agree.
// `main` must have an I/O back end.
Result<std::shared_ptr<storage::Pager>> new_ephemeral_pager(const std::shared_ptr<storage::Pager>& main,
                                                            const io::TempFile& file, uint32_t page_size);

}  // namespace quarn_core::vdbe
