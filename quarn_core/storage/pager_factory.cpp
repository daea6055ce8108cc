/*
 * Builds a pager in two stages: it works out the page geometry, then assembles storage, log
 * handle, cache and pool around it. open_pager does the blocking header read, lets the log
 * override the page size, and passes its setup on to build_pager, which creates the shared parts
 * left null. An empty file yields no geometry; its first page goes into the pending page 1 slot
 * instead, and a filled slot is what marks a database as not yet written.
 */
#include "quarn_core/storage/pager_factory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "quarn_core/coding.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_file_shared.h"

namespace quarn_core::storage {

namespace {

bool plain_magic(std::span<const uint8_t> b) {
  // The literal has 15 characters, so the 16 bytes compared include its terminating zero.
  static constexpr char kMagic[] = "SQLite format 3";
  return b.size() >= 16 && std::memcmp(b.data(), kMagic, 16) == 0;
}

}  // namespace

Result<PageGeometry> PageGeometry::from_header(std::span<const uint8_t> header) {
  if (header.size() < kDatabaseHeaderSize) return Err(TolveError(TolveError::Kind::NotADB));
  const uint16_t stored = read_be16(header.data() + 16);
  // Sixteen bits cannot hold 65536, so a stored 1 stands for it; bytes 0x10 0x00 read as 4096. A
  // stored 0 stays 0 and fails the minimum below.
  const uint32_t page_size = stored == 1 ? kMaxPageSize : stored;
  if (page_size < kMinPageSize || !PageSize::is_valid(page_size))
    return Err(TolveError::corrupt(fmt::format("invalid page size in database header: {}", stored)));
  // In a plain file, 512-byte pages with 32 reserved bytes leave 480 and pass, while 33 leave 479
  // and fail. The subtraction cannot wrap: one byte holds at most 255.
  const uint8_t reserved = header[20];
  // An encrypted file's header keeps the page size readable; its reserved
  // bytes are the cipher's and checked against it when the key is set.
  if (plain_magic(header) && page_size - reserved < kMinUsablePageSize)
    return Err(TolveError::corrupt(
        fmt::format("invalid page size {} or reserved space {} in the database header", page_size, reserved)));
  return PageGeometry{page_size, reserved};
}

// Changes only the page size; the reserved bytes stay as the header gave them. A disabled log, or
// one whose header has page size 0, leaves the geometry untouched.
Result<void> PageGeometry::follow_log(const WalFileShared& shared) {
  if (!shared.enabled.load()) return {};
  const uint32_t wal_page_size = shared.header_copy().page_size;
  if (wal_page_size == 0) return {};
  if (!PageSize::is_valid(wal_page_size))
    return Err(TolveError::corrupt(fmt::format("invalid page size in WAL: {}", wal_page_size)));
  page_size = wal_page_size;
  return {};
}

Result<std::shared_ptr<Pager>> build_pager(PagerSetup s, const std::optional<PageGeometry>& geometry) {
  if (!s.io) return Err(TolveError::invalid_argument("a pager needs an I/O back end"));
  if (!s.storage) {
    if (!s.file) return Err(TolveError::invalid_argument("a pager needs a database file"));
    s.storage = DatabaseFile::new_(s.file);
  }
  if (!s.pool) s.pool = BufferPool::begin_init(s.io, s.arena_bytes);
  if (!s.pending_page1) s.pending_page1 = std::make_shared<PendingPage1>();
  if (!s.page1_lock) s.page1_lock = std::make_shared<std::mutex>();
  // Reads the pending slot, so the slot must exist by now.
  if (geometry && s.pending_page1->is_empty()) QTRY_VOID(s.pool->finalize_with_page_size(geometry->page_size));
  // The new log handle shares the pool, so it is made before the pool is moved into the pager.
  if (!s.wal && s.shared_wal) s.wal = WalFile::new_(s.io, s.shared_wal, s.pool);
  auto pager = std::make_shared<Pager>(std::move(s.storage), std::move(s.wal), s.io,
                                       std::make_unique<PageCache>(s.cache_pages), std::move(s.pool),
                                       std::move(s.page1_lock), std::move(s.pending_page1));
  if (geometry) {
    pager->set_page_size(geometry->page_size);
    if (geometry->reserved_space) pager->set_reserved_space(*geometry->reserved_space);
  }
  if (s.io_context.kind() != IOContext::Kind::None) pager->set_io_context(std::move(s.io_context));
  return pager;
}

Result<std::shared_ptr<Pager>> open_pager(PagerSetup s) {
  if (!s.io) return Err(TolveError::invalid_argument("a pager needs an I/O back end"));
  if (!s.storage && !s.file) return Err(TolveError::invalid_argument("a pager needs a database file"));
  if (!s.storage) s.storage = DatabaseFile::new_(s.file);
  if (!s.pending_page1) s.pending_page1 = std::make_shared<PendingPage1>();

  // A connection of a database whose page 1 is still pending reads nothing.
  std::optional<PageGeometry> geometry;
  bool fresh = !s.pending_page1->is_empty();
  if (!fresh) {
    auto buffer = io::make_buffer(io::Buffer::new_temporary(kDatabaseHeaderSize));
    // Held by shared pointer because the callback may outlive this frame if an early return leaves
    // it behind. It stays 0 when the read fails.
    auto got = std::make_shared<std::atomic<int32_t>>(0);
    auto c = QTRY(s.storage->read_header(io::Completion::new_read(buffer, [got](io::ReadOutcome o) {
      if (o) got->store(o->second);
      return std::optional<CompletionError>{};
    })));
    QTRY_VOID(s.io->wait_for_completion(c));
    // Clamped to between 0 and the buffer's length. No bytes means a new database, but a 40-byte
    // file goes to from_header and is refused as NotADB.
    const size_t n = std::min<size_t>(buffer->len(), static_cast<size_t>(std::max(0, got->load())));
    if (n == 0) {
      fresh = true;
      s.pending_page1->store(default_page1(s.io_context.cipher_mode()));
    } else {
      geometry = QTRY(PageGeometry::from_header(buffer->as_slice().first(n)));
    }
  }
  if (geometry && s.shared_wal) QTRY_VOID(geometry->follow_log(*s.shared_wal));
  // Copied out first, because the setup is moved from on the next line.
  const uint32_t new_page_size = s.new_page_size;
  auto pager = QTRY(build_pager(std::move(s), geometry));
  if (fresh && new_page_size != kDefaultPageSize && !pager->page_size())
    QTRY_VOID(pager->set_initial_page_size(PageSize::from_size(new_page_size)));
  return pager;
}

}  // namespace quarn_core::storage
