/*
 * Reads and writes the 100-byte database header directly in page 1's buffer, and builds page 1 for
 * a database that has no file content yet. The header object is only a pointer into the page, so a
 * setter changes the page bytes at once and nothing has to be written back. The page builders fill
 * in the header first and then the empty table leaf behind it, because the leaf's content start
 * depends on the header's page size and reserved space. A page gets its buffer before it is marked
 * loaded.
 */
#include "quarn_core/storage/database_header.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "quarn_core/invariant.h"
#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page.h"

namespace quarn_core::storage {
namespace {

constexpr uint8_t kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};

std::string bytes_debug(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}

}  // namespace

bool PageSize::is_valid(uint32_t size) {
  // The range test also rejects 0, which would pass the bit test. For 4096, 4096 & 4095 is 0; for
  // 5000, 5000 & 4999 is 4992, so it is refused.
  return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

PageSize PageSize::from_size(uint32_t size) {
  // Callers check is_valid() first; a size read from a file is parsed, not built here.
  if (!is_valid(size)) invariant_broken("invalid page size");
  // 65536 does not fit in 16 bits and would be cut to 0, so it is stored as 1, which get() turns
  // back. No real size collides with 1, since the smallest is 512.
  return {static_cast<uint16_t>(size == kMaxPageSize ? 1 : size)};
}

std::string PageSize::debug() const { return fmt::format("PageSize({})", stored); }

std::optional<Version> RawVersion::to_version() const {
  switch (value) {
    case 1: return Version::Legacy;
    case 2: return Version::Wal;
    case 255: return Version::Mvcc;
    // The byte comes from the file and may hold anything; 3, for example, gives no version, and
    // the caller decides what that means.
    default: return std::nullopt;
  }
}

std::string RawVersion::debug() const {
  switch (value) {
    case 1: return "Legacy";
    case 2: return "Wal";
    case 255: return "Mvcc";
    default: return fmt::format("RawVersion::Invalid({})", value);
  }
}

std::string CacheSize::debug() const { return fmt::format("CacheSize({})", value); }

std::string TextEncoding::display() const {
  switch (value) {
    case Utf8: return "UTF-8";
    case Utf16Le: return "UTF-16le";
    case Utf16Be: return "UTF-16be";
    default: return fmt::format("TextEncoding::Invalid({})", value);
  }
}

std::string TextEncoding::debug() const {
  switch (value) {
    case Utf8: return "TextEncoding::Utf8";
    case Utf16Le: return "TextEncoding::Utf16Le";
    case Utf16Be: return "TextEncoding::Utf16Be";
    default: return fmt::format("TextEncoding::Invalid({})", value);
  }
}

// Only the pointer is kept, not the length. The getters and setters do no bounds checks of their
// own and rely on this one.
DatabaseHeader::DatabaseHeader(std::span<uint8_t> bytes) : p_(bytes.data()) {
  // Page 1 is at least 512 bytes; the view is made only over it.
  if (bytes.size() < kDatabaseHeaderSize) invariant_broken("database header needs 100 bytes");
}

// The cast is needed because the class holds a single mutable pointer. Keep the result const: a
// non-const copy would offer the setters over bytes that were passed in as read-only.
const DatabaseHeader DatabaseHeader::view(std::span<const uint8_t> bytes) {
  // The const result only offers the readers.
  return DatabaseHeader(std::span<uint8_t>(const_cast<uint8_t*>(bytes.data()), bytes.size()));
}

bool DatabaseHeader::has_sqlite_magic() const { return std::memcmp(p_, kMagic, sizeof kMagic) == 0; }

void DatabaseHeader::write_defaults(uint8_t reserved_space) {
  // Clearing first gives zero to the fields not set below, such as the freelist, schema cookie,
  // user version and the padding, whatever the buffer held before.
  std::memset(p_, 0, kDatabaseHeaderSize);
  std::memcpy(p_, kMagic, sizeof kMagic);
  set_page_size(PageSize::from_size(4096));
  set_write_version(RawVersion::from(Version::Wal));
  set_read_version(RawVersion::from(Version::Wal));
  set_reserved_space(reserved_space);
  // The SQLite format fixes these three values; they have getters but no setters, so the bytes are
  // written directly.
  p_[21] = 64;  // max_embed_frac
  p_[22] = 32;  // min_embed_frac
  p_[23] = 32;  // leaf_frac
  set_change_counter(1);
  set_database_size(0);
  set_schema_format(4);
  set_default_page_cache_size(CacheSize{-2000});
  set_text_encoding(TextEncoding{TextEncoding::Utf8});
  set_version_valid_for(kHeaderVersionNumber);
  set_version_number(kHeaderVersionNumber);
}

// Values are printed as stored, so a damaged header can still be shown. The padding has no getter:
// it is bytes 72 to 91, between the application id and version_valid_for.
std::string DatabaseHeader::debug() const {
  return fmt::format(
      "DatabaseHeader {{ magic: {}, page_size: {}, write_version: {}, read_version: {}, reserved_space: {}, "
      "max_embed_frac: {}, min_embed_frac: {}, leaf_frac: {}, change_counter: {}, database_size: {}, "
      "freelist_trunk_page: {}, freelist_pages: {}, schema_cookie: {}, schema_format: {}, "
      "default_page_cache_size: {}, vacuum_mode_largest_root_page: {}, text_encoding: {}, user_version: {}, "
      "incremental_vacuum_enabled: {}, application_id: {}, _padding: {}, version_valid_for: {}, "
      "version_number: {} }}",
      bytes_debug(magic()), page_size().debug(), write_version().debug(), read_version().debug(), reserved_space(),
      max_embed_frac(), min_embed_frac(), leaf_frac(), change_counter(), database_size(), freelist_trunk_page(),
      freelist_pages(), schema_cookie(), schema_format(), default_page_cache_size().debug(),
      vacuum_mode_largest_root_page(), text_encoding().debug(), user_version(), incremental_vacuum_enabled(),
      application_id(), bytes_debug(bytes().subspan(72, 20)), version_valid_for(), version_number());
}

void write_empty_btree_page(std::span<uint8_t> page, uint8_t type, size_t offset, uint32_t usable_size) {
  // Pages are at least 512 bytes and the header sits at 0 or 100.
  if (page.size() < offset + 12) invariant_broken("page too small for a B-tree page header");
  uint8_t* h = page.data() + offset;
  h[0] = type;
  write_be16(h + 1, 0);                                     // first freeblock
  write_be16(h + 3, 0);                                     // cell count
  write_be16(h + 5, static_cast<uint16_t>(usable_size));  // 65536 is stored as 0
  h[7] = 0;                                                 // fragmented bytes
  // The size check asks for 12 bytes because of this field. A leaf header has only 8, so on a leaf
  // these four zeros fall into unused space.
  write_be32(h + 8, 0);  // right-most pointer (interior pages only)
}

void write_empty_table_leaf(std::span<uint8_t> page, size_t offset, uint32_t usable_size) {
  write_empty_btree_page(page, kTableLeafPageType, offset, usable_size);
}

PageRef default_page1(std::optional<CipherMode> cipher) {
  const uint32_t page_size = 4096;
  auto reserved = static_cast<uint8_t>(cipher ? cipher_reserved_bytes(*cipher) : 0);
  io::Buffer buf = io::Buffer::new_temporary(page_size);
  std::span<uint8_t> bytes = buf.as_mut_slice();
  std::memset(bytes.data(), 0, bytes.size());
  DatabaseHeader(bytes).write_defaults(reserved);
  // The content area starts at the end of the usable bytes: with 28 reserved bytes, 4096 - 28 =
  // 4068.
  write_empty_table_leaf(bytes, kDatabaseHeaderSize, page_size - reserved);

  // `bytes` points into `buf`, so every write through it comes before the buffer is moved into the
  // page.
  PageRef page = Page::new_(1);
  page->install_bytes(std::move(buf));
  page->set_loaded();
  page->clear_wal_tag();
  return page;
}

// The pool must already hand out buffers of the header's page size: a 4096-byte buffer under a
// header that says 8192 stops at the check below.
PageRef build_page1(const DatabaseHeader& header, const BufferPool& pool) {
  PageRef page = allocate_new_page(1, pool);
  std::span<uint8_t> bytes = page->get().as_mut_slice();
  std::memcpy(bytes.data(), header.bytes().data(), kDatabaseHeaderSize);
  uint32_t page_size = header.page_size().get();
  // The buffer is allocated just above for this header's page size.
  if (bytes.size() != page_size) invariant_broken("page 1 buffer does not match the header's page size");
  write_empty_table_leaf(bytes, kDatabaseHeaderSize, page_size - header.reserved_space());
  return page;
}

PageRef page1_with_page_size(const Page& old_page1, PageSize page_size) {
  const DatabaseHeader old = DatabaseHeader::view(old_page1.get().as_slice());
  io::Buffer buf = io::Buffer::new_temporary(page_size.get());
  std::span<uint8_t> bytes = buf.as_mut_slice();
  std::memset(bytes.data(), 0, bytes.size());
  // Only the header is carried over. The reserved space comes along with it and is read back below
  // to place the new leaf's content start.
  std::memcpy(bytes.data(), old.bytes().data(), kDatabaseHeaderSize);
  DatabaseHeader h(bytes);
  h.set_page_size(page_size);
  write_empty_table_leaf(bytes, kDatabaseHeaderSize, page_size.get() - h.reserved_space());
  PageRef page = Page::new_(1);
  page->install_bytes(std::move(buf));
  page->set_loaded();
  page->clear_wal_tag();
  return page;
}

// read_header_page hands out page 1 loaded only.
const DatabaseHeader HeaderRef::borrow() const {
  // Each call views the buffer the page holds now; a view kept from earlier does not follow when
  // another buffer is installed.
  if (!page_->has_buffer()) invariant_broken("buffer not loaded");
  return DatabaseHeader::view(page_->get().as_slice());
}

// header_mut hands out page 1 loaded only.
DatabaseHeader HeaderRefMut::borrow_mut() const {
  if (!page_->has_buffer()) invariant_broken("buffer not loaded");
  return DatabaseHeader(page_->get().as_mut_slice());
}

PageRef allocate_new_page(size_t page_no, const BufferPool& pool) {
  PageRef page = Page::new_(static_cast<int64_t>(page_no));
  page->install_bytes(pool.get_page());
  page->set_loaded();
  page->clear_wal_tag();
  return page;
}

PageRef PendingPage1::mark_shared(PageRef page) {
  // Null is allowed, since storing it empties the slot. The mark is set before the release store,
  // so a thread that loads the page sees it already shared.
  if (page) page->set_shared();
  return page;
}

}  // namespace quarn_core::storage
