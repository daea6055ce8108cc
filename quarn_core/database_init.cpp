// Making a pager for a database: the page size and the reserved bytes come
// from the file's header (a still-empty file uses its pending page 1 in
// memory), or from the log when it holds frames of another page size; then
// the cipher and the log handle are attached and page 1 is read once more
// through the pager for the auto-vacuum mode.
//
// InitState: Start -> ReadPage1 (header read of an existing file; may be
// pending) -> LoadHeader (page 1 through the pager; may be pending) -> done,
// back at Start. A log read transaction is held from the end of ReadPage1
// to the end of LoadHeader.
#include <fmt/format.h>

#include "quarn_core/coding.h"
#include "quarn_core/database.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core {

using namespace storage;

namespace {

constexpr size_t kHeaderReadBytes = 512;
// The fewest usable bytes per page a plain file may have: the B-tree's
// cell-size limits are computed from it, and sqlite3 refuses anything less.
constexpr uint32_t kMinUsableBytes = 480;

bool plain_magic(std::span<const uint8_t> b) {
  static constexpr char kMagic[] = "SQLite format 3";
  return b.size() >= 16 && std::memcmp(b.data(), kMagic, 16) == 0;
}

}  // namespace

io::IOStep<std::shared_ptr<Pager>> Database::_init_nonblock(InitState& state,
                                                            const std::optional<EncryptionKey>& key) {
  using Step = io::IOResult<std::shared_ptr<Pager>>;
  for (;;) {
    switch (state.kind) {
      case InitState::Kind::Start:
        state = InitState{};
        state.kind = InitState::Kind::ReadPage1;
        continue;

      case InitState::Kind::ReadPage1: {
        const CipherMode cipher = encryption_cipher_mode.get();
        uint32_t page_size = 4096;
        std::optional<uint8_t> reserved;
        if (!init_page1->is_empty()) {
          reserved = reserved_bytes_for_cipher(cipher);
        } else {
          if (!state.completion) {
            state.buffer = io::make_buffer(io::Buffer::new_temporary(kHeaderReadBytes));
            state.bytes_read = std::make_shared<std::atomic<int32_t>>(0);
            auto c = io::Completion::new_read(state.buffer, [n = state.bytes_read](io::ReadOutcome o) {
              if (o) n->store(o->second);
              return std::optional<CompletionError>{};
            });
            state.completion = QTRY(db_file->read_header(std::move(c)));
          }
          if (!state.completion->finished() || !state.completion->succeeded()) return Step::io(*state.completion);
          auto bytes = state.buffer->as_slice().first(
              std::min<size_t>(state.buffer->len(), static_cast<size_t>(std::max(0, state.bytes_read->load()))));
          if (bytes.size() < kDatabaseHeaderSize) return Err(TolveError(TolveError::Kind::NotADB));
          const uint16_t stored = read_be16(bytes.data() + 16);
          page_size = stored == 1 ? kMaxPageSize : stored;
          if (page_size < kMinPageSize || !PageSize::is_valid(page_size))
            return Err(TolveError::corrupt(fmt::format("invalid page size in database header: {}", stored)));
          reserved = bytes[20];
          if (plain_magic(bytes) && page_size - *reserved < kMinUsableBytes)
            return Err(TolveError::corrupt(fmt::format(
                "invalid page size {} or reserved space {} in the database header", page_size, *reserved)));
        }
        if (shared_wal && shared_wal->enabled.load()) {
          const uint32_t wal_page_size = shared_wal->header_copy().page_size;
          if (wal_page_size != 0) {
            if (!PageSize::is_valid(wal_page_size))
              return Err(TolveError::corrupt(fmt::format("invalid page size in WAL: {}", wal_page_size)));
            page_size = wal_page_size;
          }
        }
        if (init_page1->is_empty()) QTRY_VOID(buffer_pool->finalize_with_page_size(page_size));
        std::shared_ptr<Wal> wal;
        if (shared_wal && shared_wal->enabled.load()) {
          std::pair<WalChecksum, uint64_t> position;
          {
            std::shared_lock g(shared_wal->rw);
            position = {shared_wal->last_checksum, shared_wal->max_frame.load()};
          }
          wal = QTRY(build_wal(position, buffer_pool));
        }
        auto pager = std::make_shared<Pager>(db_file, wal, io, std::make_unique<PageCache>(kDefaultPageCacheSize),
                                             buffer_pool, page1_alloc_lock, init_page1);
        pager->set_page_size(page_size);
        // Pages carry no checksums unless 8 bytes are reserved for them, and
        // this engine writes none: the context stays plain until a cipher.
        if (reserved) pager->set_reserved_space(*reserved);
        if (key) {
          auto ctx = QTRY(EncryptionContext::create(cipher, *key, page_size));
          pager->set_io_context(IOContext::encryption(std::move(ctx)));
        }
        if (pager->wal()) {
          auto r = pager->begin_read_tx();
          if (!r && r.error().kind() == TolveError::Kind::Busy) {
            io->yield_now();
            r = pager->begin_read_tx();
          }
          if (!r) return Err(r.error());
        }
        state.buffer.reset();
        state.completion.reset();
        state.bytes_read.reset();
        state.pager = std::move(pager);
        state.kind = InitState::Kind::LoadHeader;
        continue;
      }

      case InitState::Kind::LoadHeader: {
        auto r = state.pager->read_header_page();
        if (!r) {
          state.pager->end_read_tx();
          return Err(r.error());
        }
        if (r->is_io()) return std::move(*r).completions();
        const auto h = HeaderRef(r->value()).borrow();
        AutoVacuumMode mode = AutoVacuumMode::None;
        if (h.vacuum_mode_largest_root_page() != 0)
          mode = h.incremental_vacuum_enabled() != 0 ? AutoVacuumMode::Incremental : AutoVacuumMode::Full;
        state.pager->end_read_tx();
        state.pager->set_auto_vacuum_mode(mode);
        auto pager = std::move(state.pager);
        state = InitState{};
        return Step::done(std::move(pager));
      }
    }
  }
}

Result<std::shared_ptr<Pager>> Database::_init(const std::optional<EncryptionKey>& key) {
  InitState state;
  return io::block_on(*io, [&] { return _init_nonblock(state, key); });
}

}  // namespace quarn_core
