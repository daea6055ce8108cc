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
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core {

using namespace storage;

namespace {

constexpr size_t kHeaderReadBytes = 512;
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
        PageGeometry geometry;
        if (!init_page1->is_empty()) {
          geometry.reserved_space = reserved_bytes_for_cipher(cipher);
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
          geometry = QTRY(PageGeometry::from_header(bytes));
        }
        if (shared_wal) QTRY_VOID(geometry.follow_log(*shared_wal));
        const uint32_t page_size = geometry.page_size;
        // The pool is finalised before the log handle is made over it.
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
        PagerSetup setup;
        setup.io = io;
        setup.storage = db_file;
        setup.wal = std::move(wal);
        setup.pool = buffer_pool;
        setup.page1_lock = page1_alloc_lock;
        setup.pending_page1 = init_page1;
        // Pages carry no checksums unless 8 bytes are reserved for them, and
        // this engine writes none: the context stays plain until a cipher.
        auto pager = QTRY(build_pager(std::move(setup), geometry));
        pager->set_encryption_enabled(opts.enable_encryption != 0);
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
