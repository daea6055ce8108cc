#pragma once
// The private database behind a statement's temporary tree (an ephemeral
// table, or the keys a DISTINCT keeps once its memory is spent): a file of
// its own, with the main database's page size, its own pager and no log.
#include <cstdint>
#include <memory>

#include "quarn_core/io/io.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {
class Pager;
}

namespace quarn_core::vdbe {

// Most temporary trees are small: under temp_store=memory (2) the file is
// memory only; otherwise it stays in memory until it passes a few MiB and
// only then is made on disk.
Result<io::TempFile> ephemeral_file(const io::IORef& io, uint8_t temp_store);

// A pager on `file`, sharing the main pager's buffer pool when the page
// sizes agree. `main` must have an I/O back end.
Result<std::shared_ptr<storage::Pager>> new_ephemeral_pager(const std::shared_ptr<storage::Pager>& main,
                                                            const io::TempFile& file, uint32_t page_size);

}  // namespace quarn_core::vdbe
