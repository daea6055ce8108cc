#pragma once
// The database file as an array of pages numbered from 1: page n lives at
// bytes (n - 1) * P .. n * P. Every page passes through the pager's I/O
// context, which encrypts on the way out and decrypts (and authenticates) on
// the way in. Nothing here blocks: each operation submits I/O and returns the
// completion to wait on; the work after the I/O runs in its callback.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn_common/mutex.h"
#include "quarn_core/io/completion.h"
#include "quarn_core/io/file.h"
#include "quarn_core/result.h"

namespace quarn_core::io {
class IO;
}

namespace quarn_core::storage {

class BufferPool;
class Page;
class EncryptionContext;
enum class CipherMode : uint8_t;
using PageRef = std::shared_ptr<Page>;

// What is applied to every page read and written: nothing, page encryption,
// or per-page checksums (not offered: reads and writes that meet it fail).
// Copies share one immutable keyed context, wiped when the last copy goes.
class IOContext {
 public:
  enum class Kind : uint8_t { None, Encryption, Checksum };

  IOContext() = default;
  static IOContext none() { return {}; }
  static IOContext encryption(EncryptionContext ctx);
  static IOContext checksum();

  Kind kind() const { return kind_; }
  // Encryption only (null otherwise).
  const std::shared_ptr<const EncryptionContext>& encryption_context() const { return enc_; }
  std::optional<CipherMode> cipher_mode() const;
  // "None", "Encryption(EncryptionContext { .. })" or "Checksum"; no key material.
  std::string debug() const;

 private:
  Kind kind_ = Kind::None;
  std::shared_ptr<const EncryptionContext> enc_;
};

// The bytes every page reserves at its end under this context: the cipher's
// tag and nonce, 8 for checksums, none otherwise.
uint8_t reserved_space_for(const IOContext& ctx);

class DatabaseStorage {
 public:
  virtual ~DatabaseStorage() = default;
  // The first bytes of the file, as many as the completion's buffer holds;
  // no I/O context is applied.
  virtual Result<io::Completion> read_header(io::Completion c) = 0;
  // One page into the read completion's buffer (P = its length).
  virtual Result<io::Completion> read_page(size_t page_idx, const IOContext& ctx, io::Completion c) = 0;
  virtual Result<io::Completion> write_page(size_t page_idx, io::BufferRef buffer, const IOContext& ctx,
                                            io::Completion c) = 0;
  // Consecutive pages from `first_page_idx` with one vectored write.
  virtual Result<io::Completion> write_pages(size_t first_page_idx, size_t page_size,
                                             std::vector<io::BufferRef> buffers, const IOContext& ctx,
                                             io::Completion c) = 0;
  virtual Result<io::Completion> sync(io::Completion c, io::FileSyncType sync_type) = 0;
  virtual Result<uint64_t> size() const = 0;
  virtual Result<io::Completion> truncate(size_t len, io::Completion c) = 0;
};

using DatabaseStorageRef = std::shared_ptr<DatabaseStorage>;

class DatabaseFile final : public DatabaseStorage {
 public:
  explicit DatabaseFile(io::FileRef file) : file_(std::move(file)) {}
  static std::shared_ptr<DatabaseFile> new_(io::FileRef file) { return std::make_shared<DatabaseFile>(std::move(file)); }

  Result<io::Completion> read_header(io::Completion c) override;
  Result<io::Completion> read_page(size_t page_idx, const IOContext& ctx, io::Completion c) override;
  Result<io::Completion> write_page(size_t page_idx, io::BufferRef buffer, const IOContext& ctx,
                                    io::Completion c) override;
  Result<io::Completion> write_pages(size_t first_page_idx, size_t page_size, std::vector<io::BufferRef> buffers,
                                     const IOContext& ctx, io::Completion c) override;
  Result<io::Completion> sync(io::Completion c, io::FileSyncType sync_type) override;
  Result<uint64_t> size() const override;
  Result<io::Completion> truncate(size_t len, io::Completion c) override;

  const io::FileRef& file() const { return file_; }

 private:
  io::FileRef file_;
};

// The first error of a batch of writes; later ones are ignored.
class FirstErrorCell {
 public:
  // Stores `e` unless an error is stored already; true when it was stored.
  bool set_if_empty(CompletionError e);
  std::optional<CompletionError> get() const;

 private:
  mutable quarn_common::Mutex mu_;  // a leaf
  std::optional<CompletionError> err_ GUARDED_BY(mu_);
};

// Loads `page` (whose locked flag the caller has set, and that nothing else
// reads) from the storage into its own bytes, made of the pool's when they
// are not page-sized. A read of zero bytes loads an empty page when
// `allow_empty_read`, else fails with ShortRead; so does any partial read.
// A failed read leaves the page without bytes.
Result<io::Completion> begin_read_page(DatabaseStorage& storage, const BufferPool& pool, PageRef page,
                                       size_t page_idx, bool allow_empty_read, const IOContext& ctx);

// Installs a read buffer (Page::install_bytes): the page becomes loaded and
// unlocked, without WAL tag.
void finish_read_page(size_t page_idx, const io::BufferRef& buffer, const PageRef& page);

// The bytes a read into `page` (locked, held by its reader alone) fills: its
// own when they are `len` long and writable, else a buffer of the pool, not
// zeroed (the read fills it whole or fails). They count as the page's
// contents once the read installs them.
io::Buffer& page_read_target(Page& page, const BufferPool& pool, size_t len);

// Writes one loaded page at its number; the page stops being dirty when the
// write succeeds. The caller holds its I/O context for reading meanwhile.
Result<io::Completion> begin_write_btree_page(DatabaseStorage& storage, const IOContext& ctx, const PageRef& page);

// Writes a batch as one vectored write per run of consecutive page numbers
// and returns the runs' completions in page order. `done` becomes true when
// the last run has reported (at once for an empty batch, or when a
// submission fails); `first_error` keeps the first failure.
Result<std::vector<io::Completion>> write_pages_vectored(DatabaseStorage& storage, io::IO& io, size_t page_size,
                                                         const IOContext& ctx,
                                                         const std::map<size_t, io::BufferRef>& batch,
                                                         std::shared_ptr<std::atomic<bool>> done,
                                                         std::shared_ptr<FirstErrorCell> first_error);

// The file under `storage` when it is a database file whose back end reads
// and writes within the call (io::takes_io_now); null otherwise.
io::File* file_taking_io_now(DatabaseStorage& storage);

// Flushes the file; `syncing` is true while the sync is in flight.
Result<io::Completion> begin_sync(DatabaseStorage& storage, std::shared_ptr<std::atomic<bool>> syncing,
                                  io::FileSyncType sync_type);

// An encrypted copy of a page buffer in a new heap buffer; the input (the
// cached plaintext) is left as it is.
Result<io::BufferRef> encrypt_buffer(size_t page_idx, const io::BufferRef& buffer, const EncryptionContext& ctx);

// Page checksums are not offered: always refused.
Result<void> checksum_buffer(const io::BufferRef& buffer);

}  // namespace quarn_core::storage
