#include "quarn_core/storage/database_storage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <typeinfo>

#include <fmt/core.h>

#include "quarn_core/invariant.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/io/sync_io.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page.h"

namespace quarn_core::storage {
namespace {

using io::Completion;
using io::CompletionType;

// A caller's bad page number or buffer: refused, the caller hears of it.
Result<void> require(bool ok, const char* what) {
  if (!ok) return Err(TolveError::internal(fmt::format("assertion failed: {}", what)));
  return {};
}

bool valid_page_size(size_t p) { return p >= 512 && p <= 65536 && (p & (p - 1)) == 0; }

Result<uint64_t> page_offset(size_t page_idx, size_t page_size) {
  uint64_t off;
  if (__builtin_mul_overflow(static_cast<uint64_t>(page_idx - 1), static_cast<uint64_t>(page_size), &off))
    return Err(TolveError(TolveError::Kind::IntegerOverflow));
  return off;
}

constexpr const char* kChecksumWriteRefused =
    "quarndb must be recompiled with checksum feature in order to use checksums";

// Wraps the caller's read completion `c`: the wrapper reads into the same
// buffer, decrypts it in place and finishes `c`; then it takes on the outcome
// `c` finished with (a short read that c's own callback rejects included),
// since callers wait on the wrapper.
Completion decrypting_read(Completion c, size_t page_idx, std::shared_ptr<const EncryptionContext> ctx) {
  io::BufferRef buf = c.read_buffer();
  return Completion::new_read(
      std::move(buf), [c, page_idx, ctx = std::move(ctx)](io::ReadOutcome r) -> std::optional<CompletionError> {
        if (!r) {
          c.error(r.error());
          return r.error();
        }
        auto& [buffer, bytes] = *r;
        if (bytes == 0) {
          c.complete(0);
          return c.get_error();
        }
        std::span<uint8_t> data = buffer->as_mut_slice();
        Result<void> dec;
        std::vector<uint8_t> plain;
        if (data.size() != ctx->page_size()) {
          // The buffer's size comes from the file's header; a file that lies
          // about it must not get past the cipher.
          dec = Err(TolveError::internal(fmt::format("page of {} bytes read under a cipher for {}-byte pages",
                                                     data.size(), ctx->page_size())));
        } else {
          plain.resize(data.size());
          dec = ctx->decrypt_page_into(data, page_idx, plain);
        }
        if (!dec) {
          QERROR("Failed to decrypt page data for page_id={}: {}", page_idx, dec.error().to_string());
          auto e = CompletionError::decryption(page_idx);
          c.error(e);
          return e;
        }
        std::memcpy(data.data(), plain.data(), plain.size());
        c.complete(bytes);
        return c.get_error();
      });
}

// Per-page checksums are not offered: any data read through the checksum
// context fails.
Completion checking_read(Completion c, size_t page_idx) {
  io::BufferRef buf = c.read_buffer();
  return Completion::new_read(std::move(buf), [c, page_idx](io::ReadOutcome r) -> std::optional<CompletionError> {
    if (!r) {
      c.error(r.error());
      return r.error();
    }
    if (r->second == 0) {
      QTRACE("Read page {} with {} bytes", page_idx, 0);
      c.complete(0);
      return c.get_error();
    }
    auto e = CompletionError::checksum_not_enabled();
    QERROR("Failed to verify checksum for page_id={}: {}", page_idx, e.to_string());
    c.error(e);
    return e;
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// IOContext

IOContext IOContext::encryption(EncryptionContext ctx) {
  IOContext c;
  c.kind_ = Kind::Encryption;
  c.enc_ = std::make_shared<const EncryptionContext>(std::move(ctx));
  return c;
}

IOContext IOContext::checksum() {
  IOContext c;
  c.kind_ = Kind::Checksum;
  return c;
}

std::optional<CipherMode> IOContext::cipher_mode() const {
  if (kind_ == Kind::Encryption) return enc_->cipher_mode();
  return std::nullopt;
}

std::string IOContext::debug() const {
  switch (kind_) {
    case Kind::None: return "None";
    case Kind::Encryption: return "Encryption(" + enc_->debug() + ")";
    case Kind::Checksum: return "Checksum";
  }
  return "None";
}

uint8_t reserved_space_for(const IOContext& ctx) {
  switch (ctx.kind()) {
    case IOContext::Kind::None: return 0;
    case IOContext::Kind::Encryption: return static_cast<uint8_t>(ctx.encryption_context()->reserved_bytes());
    case IOContext::Kind::Checksum: return 8;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// DatabaseFile

Result<Completion> DatabaseFile::read_header(Completion c) {
  QDEBUG("read_header");
  return file_->pread(0, std::move(c));
}

Result<Completion> DatabaseFile::read_page(size_t page_idx, const IOContext& ctx, Completion c) {
  QDEBUG("read_page(page_idx = {})", page_idx);
  QTRY_VOID(require(page_idx >= 1 && page_idx <= static_cast<size_t>(std::numeric_limits<int64_t>::max()),
          "page_idx >= 1 && page_idx <= i64::MAX"));
  QTRY_VOID(require(!c.is_empty() && c.type() == CompletionType::Read, "read completion"));
  size_t P = c.read_buffer()->len();
  if (!valid_page_size(P)) return Err(TolveError(TolveError::Kind::NotADB));
  uint64_t pos = QTRY(page_offset(page_idx, P));
  switch (ctx.kind()) {
    case IOContext::Kind::None:
      return file_->pread(pos, std::move(c));
    case IOContext::Kind::Encryption:
      return file_->pread(pos, decrypting_read(std::move(c), page_idx, ctx.encryption_context()));
    case IOContext::Kind::Checksum:
      return file_->pread(pos, checking_read(std::move(c), page_idx));
  }
  return Err(TolveError::internal("unknown I/O context"));
}

Result<Completion> DatabaseFile::write_page(size_t page_idx, io::BufferRef buffer, const IOContext& ctx, Completion c) {
  QDEBUG("write_page(page_idx = {})", page_idx);
  size_t P = buffer->len();
  QTRY_VOID(require(page_idx > 0, "page_idx > 0"));
  QTRY_VOID(require(P >= 512, "buffer_size >= 512"));
  QTRY_VOID(require(P <= 65536, "buffer_size <= 65536"));
  QTRY_VOID(require((P & (P - 1)) == 0, "buffer_size & (buffer_size - 1) == 0"));
  uint64_t pos = QTRY(page_offset(page_idx, P));
  switch (ctx.kind()) {
    case IOContext::Kind::None: break;
    case IOContext::Kind::Encryption: buffer = QTRY(encrypt_buffer(page_idx, buffer, *ctx.encryption_context())); break;
    case IOContext::Kind::Checksum: QTRY_VOID(checksum_buffer(buffer)); break;
  }
  return file_->pwrite(pos, std::move(buffer), std::move(c));
}

Result<Completion> DatabaseFile::write_pages(size_t first_page_idx, size_t page_size, std::vector<io::BufferRef> buffers,
                                             const IOContext& ctx, Completion c) {
  QDEBUG("write_pages(first_page_idx = {}, count = {})", first_page_idx, buffers.size());
  QTRY_VOID(require(first_page_idx > 0, "first_page_idx > 0"));
  QTRY_VOID(require(page_size >= 512, "page_size >= 512"));
  QTRY_VOID(require(page_size <= 65536, "page_size <= 65536"));
  QTRY_VOID(require((page_size & (page_size - 1)) == 0, "page_size & (page_size - 1) == 0"));
  for (const io::BufferRef& b : buffers) QTRY_VOID(require(b && b->len() == page_size, "buffer.len() == page_size"));
  uint64_t pos = QTRY(page_offset(first_page_idx, page_size));
  switch (ctx.kind()) {
    case IOContext::Kind::None: break;
    case IOContext::Kind::Encryption:
      for (size_t i = 0; i < buffers.size(); i++)
        buffers[i] = QTRY(encrypt_buffer(first_page_idx + i, buffers[i], *ctx.encryption_context()));
      break;
    case IOContext::Kind::Checksum:
      if (!buffers.empty()) return Err(TolveError::internal(kChecksumWriteRefused));
      break;
  }
  return file_->pwritev(pos, std::move(buffers), std::move(c));
}

Result<Completion> DatabaseFile::sync(Completion c, io::FileSyncType sync_type) {
  QDEBUG("sync");
  return file_->sync(std::move(c), sync_type);
}

Result<uint64_t> DatabaseFile::size() const {
  QDEBUG("size");
  return file_->size();
}

Result<Completion> DatabaseFile::truncate(size_t len, Completion c) {
  QDEBUG("truncate(len = {})", len);
  return file_->truncate(len, std::move(c));
}

// ---------------------------------------------------------------------------
// Page-level operations

bool FirstErrorCell::set_if_empty(CompletionError e) {
  std::lock_guard lock(mu_);
  if (err_) return false;
  err_ = e;
  return true;
}

std::optional<CompletionError> FirstErrorCell::get() const {
  std::lock_guard lock(mu_);
  return err_;
}

Result<io::BufferRef> encrypt_buffer(size_t page_idx, const io::BufferRef& buffer, const EncryptionContext& ctx) {
  std::vector<uint8_t> out(buffer->len());
  auto r = ctx.encrypt_page_into(buffer->as_slice(), page_idx, out);
  if (!r) return Err(TolveError::internal(fmt::format("failed to encrypt page {}: {}", page_idx, r.error().to_string())));
  return io::make_buffer(io::Buffer::new_(std::move(out)));
}

Result<void> checksum_buffer(const io::BufferRef&) { return Err(TolveError::internal(kChecksumWriteRefused)); }

void finish_read_page(size_t page_idx, const io::BufferRef& buffer, const PageRef& page) {
  QTRACE("finish_read_page(page_idx = {})", page_idx);
  page->install_bytes(buffer);
  page->clear_locked();
  page->set_loaded();
  page->clear_wal_tag();
}

io::Buffer& page_read_target(Page& page, const BufferPool& pool, size_t len) {
  io::Buffer& bytes = page.get().bytes;
  if (bytes.len() != len || bytes.kind() == io::Buffer::Kind::Shared) {
    page.drop_bytes();
    bytes = pool.allocate(len, false);
  }
  page.get().set_has_bytes(false);
  return bytes;
}

namespace {
// The page's state once `got` bytes of its read have come in, whether the
// read finished within the call or through a completion: the error to
// report for a short read, else nothing (the page then holds the bytes).
std::optional<CompletionError> settle_page_read(const PageRef& page, size_t page_idx, bool allow_empty_read,
                                                const io::BufferRef& buffer, size_t got) {
  const size_t expected = buffer->len();
  if (got == 0 && allow_empty_read) {
    page->drop_bytes();
    finish_read_page(page_idx, io::make_buffer(io::Buffer::new_temporary(0)), page);
    return std::nullopt;
  }
  if (got != expected) {
    QERROR("short read on page {}: expected {} bytes, got {}", page_idx, expected, got);
    page->drop_bytes();
    page->clear_locked();
    return CompletionError::short_read(page_idx, expected, got);
  }
  finish_read_page(page_idx, buffer, page);
  return std::nullopt;
}
}  // namespace

Result<Completion> begin_read_page(DatabaseStorage& storage, const BufferPool& pool, PageRef page, size_t page_idx,
                                   bool allow_empty_read, const IOContext& ctx) {
  QTRACE("begin_read_btree_page(page_idx = {})", page_idx);
  const size_t size = pool.page_size();
  // The page's own bytes are read into (a victim the cache gave up keeps
  // its own for this), made of the pool's when it has none.
  io::Buffer& target = page_read_target(*page, pool, size);
  // A file that reads within the call is read at once: the outcome is known
  // here, so no completion is made to carry it.
  std::optional<Result<size_t>> now;
  // DatabaseFile is final: comparing the type is the cast's answer without
  // its walk, on every page a miss reads from the file.
  if (typeid(storage) == typeid(DatabaseFile) && ctx.kind() == IOContext::Kind::None && valid_page_size(size) &&
      page_idx >= 1) {
    if (auto pos = page_offset(page_idx, size))
      now = io::pread_now(*static_cast<DatabaseFile&>(storage).file(), *pos, target.as_mut_slice());
  }
  if (now) {
    if (!*now) {
      page->drop_bytes();
      page->clear_locked();
      return Err(now->error());
    }
    if (**now == target.len()) [[likely]] {
      // The whole page came in: its bytes are in place before the page
      // stops being locked, as settle_page_read leaves them.
      page->get().set_has_bytes(true);
      page->clear_locked();
      page->set_loaded();
      page->clear_wal_tag();
      return Completion();
    }
    io::BufferRef buf(page, &target);
    auto failed = settle_page_read(page, page_idx, allow_empty_read, buf, **now);
    if (!failed) return Completion();
    // Rare: reported the way a read through a completion reports it.
    Completion c = Completion::new_read(io::make_buffer(io::Buffer()), nullptr);
    c.error(*failed);
    return c;
  }
  // The completion's handle on the bytes keeps the page alive; the page is
  // locked until the read settles, so nothing else replaces them.
  io::BufferRef buf(page, &target);
  Completion c = Completion::new_read(
      std::move(buf),
      [page = std::move(page), page_idx, allow_empty_read](io::ReadOutcome r) -> std::optional<CompletionError> {
        if (!r) {
          page->drop_bytes();
          page->clear_locked();
          return std::nullopt;
        }
        auto& [buffer, bytes] = *r;
        return settle_page_read(page, page_idx, allow_empty_read, buffer, static_cast<size_t>(bytes < 0 ? 0 : bytes));
      });
  return storage.read_page(page_idx, ctx, std::move(c));
}

Result<Completion> begin_write_btree_page(DatabaseStorage& storage, const IOContext& ctx, const PageRef& page) {
  size_t page_idx = page->get_id();
  QTRACE("begin_write_btree_page(page={})", page_idx);
  QTRACE("begin_write_btree_page(page_id={})", page_idx);
  if (!page->has_buffer()) return Err(TolveError::internal("buffer not loaded"));
  io::BufferRef buffer = Page::lend_bytes(page);
  size_t len = buffer->len();
  Completion c = Completion::new_write([page, len](io::WriteOutcome r) {
    if (!r) return;  // the page stays dirty
    QTRACE("finish_write_btree_page");
    auto written = static_cast<size_t>(*r < 0 ? 0 : *r);
    // The back ends finish a write whole or fail it (the file back end
    // loops over short writes and reports a full disk as an error): a short
    // count is a broken back end, never something a file or SQL causes.
    if (written != len) invariant_broken(fmt::format("wrote({}) != expected({})", written, len));
    page->clear_dirty();
  });
  return storage.write_page(page_idx, std::move(buffer), ctx, std::move(c));
}

Result<std::vector<Completion>> write_pages_vectored(DatabaseStorage& storage, io::IO& io, size_t page_size,
                                                     const IOContext& ctx, const std::map<size_t, io::BufferRef>& batch,
                                                     std::shared_ptr<std::atomic<bool>> done,
                                                     std::shared_ptr<FirstErrorCell> first_error) {
  QDEBUG("write_pages_vectored(pages = {})", batch.size());
  if (batch.empty()) {
    done->store(true, std::memory_order_release);
    return std::vector<Completion>{};
  }
  if (!valid_page_size(page_size)) return Err(TolveError::internal("invalid page size stored"));

  size_t runs = 0;
  {
    size_t prev = 0;
    bool first = true;
    for (const auto& [pgno, _] : batch) {
      if (first || pgno != prev + 1) runs++;
      prev = pgno;
      first = false;
    }
  }
  auto outstanding = std::make_shared<std::atomic<size_t>>(runs);
  std::vector<Completion> completions;
  completions.reserve(runs);

  std::vector<io::BufferRef> run;
  size_t run_start = 0;
  for (auto it = batch.begin(); it != batch.end(); ++it) {
    if (run.empty()) run_start = it->first;
    run.push_back(it->second);
    auto next = std::next(it);
    if (next != batch.end() && next->first == it->first + 1) continue;

    size_t expected = run.size() * page_size;
    Completion c = Completion::new_write([first_error, outstanding, done, expected](io::WriteOutcome r) {
      if (r) {
        if (static_cast<size_t>(*r < 0 ? 0 : *r) != expected) {
          first_error->set_if_empty(CompletionError::short_write());
          QERROR("write_pages_vectored: short write: wrote({}) != expected({})", *r, expected);
        }
      } else {
        QERROR("write_pages_vectored: write error: {}", r.error().debug());
        first_error->set_if_empty(r.error());
      }
      if (outstanding->fetch_sub(1, std::memory_order_acq_rel) == 1) {
        QDEBUG("write_pages_vectored: run complete");
        done->store(true, std::memory_order_release);
      }
    });
    auto submitted = storage.write_pages(run_start, page_size, std::exchange(run, {}), ctx, std::move(c));
    if (!submitted) {
      first_error->set_if_empty(CompletionError::aborted());
      done->store(true, std::memory_order_release);
      if (auto r = io.cancel(completions); !r) return Err(std::move(r).error());
      if (auto r = io.drain_completions(completions); !r) return Err(std::move(r).error());
      return Err(std::move(submitted).error());
    }
    completions.push_back(std::move(*submitted));
  }
  return completions;
}

io::File* file_taking_io_now(DatabaseStorage& storage) {
  // DatabaseFile is final: the type compared is the cast's answer.
  if (typeid(storage) != typeid(DatabaseFile)) return nullptr;
  const io::FileRef& f = static_cast<DatabaseFile&>(storage).file();
  return f && io::takes_io_now(*f) ? f.get() : nullptr;
}

Result<Completion> begin_sync(DatabaseStorage& storage, std::shared_ptr<std::atomic<bool>> syncing,
                              io::FileSyncType sync_type) {
  QDEBUG("begin_sync");
  QTRY_VOID(require(!syncing->load(std::memory_order_acquire), "!syncing"));
  syncing->store(true, std::memory_order_release);
  Completion c = Completion::new_sync([syncing](io::WriteOutcome) { syncing->store(false, std::memory_order_release); });
  auto r = storage.sync(std::move(c), sync_type);
  if (!r) syncing->store(false, std::memory_order_release);
  return r;
}

}  // namespace quarn_core::storage
