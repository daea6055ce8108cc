#pragma once
// The 100-byte database header at the start of page 1, read and written in
// place in the page's buffer (all multi-byte fields big-endian), and page 1
// of a new database.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quarn_core/coding.h"

namespace quarn_core::storage {

class Page;
class BufferPool;
enum class CipherMode : uint8_t;
using PageRef = std::shared_ptr<Page>;

inline constexpr size_t kDatabaseHeaderSize = 100;
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 65536;
// The fewest bytes a page may keep after its reserved ones: the B-tree's
// cell-size limits are computed from them, and sqlite3 refuses fewer.
inline constexpr uint32_t kMinUsablePageSize = 480;
// The library version written into new files (also as "valid for").
inline constexpr uint32_t kHeaderVersionNumber = 3047000;
inline constexpr uint8_t kTableLeafPageType = 13;

// The stored 16-bit page size; 1 stands for 65536.
struct PageSize {
  uint16_t stored = 4096;

  // A size is valid when it is a power of two from 512 to 65536.
  static bool is_valid(uint32_t size);
  // `size` must be valid.
  static PageSize from_size(uint32_t size);
  uint32_t get() const { return stored == 1 ? kMaxPageSize : stored; }
  std::string debug() const;  // "PageSize(4096)"
  friend bool operator==(PageSize, PageSize) = default;
};

enum class Version : uint8_t { Legacy = 1, Wal = 2, Mvcc = 255 };

// A file-format version byte, which may hold any value.
struct RawVersion {
  uint8_t value = 2;
  static RawVersion from(Version v) { return {static_cast<uint8_t>(v)}; }
  std::optional<Version> to_version() const;
  std::string debug() const;  // "Wal", or "RawVersion::Invalid(3)"
  friend bool operator==(RawVersion, RawVersion) = default;
};

struct CacheSize {
  int32_t value = -2000;
  std::string debug() const;  // "CacheSize(-2000)"
  friend bool operator==(CacheSize, CacheSize) = default;
};

struct TextEncoding {
  static constexpr uint32_t Utf8 = 1;
  static constexpr uint32_t Utf16Le = 2;
  static constexpr uint32_t Utf16Be = 3;
  uint32_t value = Utf8;
  std::string display() const;  // "UTF-8"
  std::string debug() const;     // "TextEncoding::Utf8"
  friend bool operator==(TextEncoding, TextEncoding) = default;
};

// A view of the first 100 bytes of page 1. It owns nothing; the bytes must
// outlive it.
class DatabaseHeader {
 public:
  // `bytes` must hold at least 100 bytes (a programming error otherwise).
  explicit DatabaseHeader(std::span<uint8_t> bytes);
  static const DatabaseHeader view(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {p_, kDatabaseHeaderSize}; }
  std::span<const uint8_t, 16> magic() const { return std::span<const uint8_t, 16>(p_, 16); }
  bool has_sqlite_magic() const;

  PageSize page_size() const { return {get16(16)}; }
  void set_page_size(PageSize s) { put16(16, s.stored); }
  RawVersion write_version() const { return {p_[18]}; }
  void set_write_version(RawVersion v) { p_[18] = v.value; }
  RawVersion read_version() const { return {p_[19]}; }
  void set_read_version(RawVersion v) { p_[19] = v.value; }
  uint8_t reserved_space() const { return p_[20]; }
  void set_reserved_space(uint8_t v) { p_[20] = v; }
  uint8_t max_embed_frac() const { return p_[21]; }
  uint8_t min_embed_frac() const { return p_[22]; }
  uint8_t leaf_frac() const { return p_[23]; }
  uint32_t change_counter() const { return get32(24); }
  void set_change_counter(uint32_t v) { put32(24, v); }
  uint32_t database_size() const { return get32(28); }
  void set_database_size(uint32_t v) { put32(28, v); }
  uint32_t freelist_trunk_page() const { return get32(32); }
  void set_freelist_trunk_page(uint32_t v) { put32(32, v); }
  uint32_t freelist_pages() const { return get32(36); }
  void set_freelist_pages(uint32_t v) { put32(36, v); }
  uint32_t schema_cookie() const { return get32(40); }
  void set_schema_cookie(uint32_t v) { put32(40, v); }
  uint32_t schema_format() const { return get32(44); }
  void set_schema_format(uint32_t v) { put32(44, v); }
  CacheSize default_page_cache_size() const { return {static_cast<int32_t>(get32(48))}; }
  void set_default_page_cache_size(CacheSize v) { put32(48, static_cast<uint32_t>(v.value)); }
  uint32_t vacuum_mode_largest_root_page() const { return get32(52); }
  void set_vacuum_mode_largest_root_page(uint32_t v) { put32(52, v); }
  TextEncoding text_encoding() const { return {get32(56)}; }
  void set_text_encoding(TextEncoding v) { put32(56, v.value); }
  int32_t user_version() const { return static_cast<int32_t>(get32(60)); }
  void set_user_version(int32_t v) { put32(60, static_cast<uint32_t>(v)); }
  uint32_t incremental_vacuum_enabled() const { return get32(64); }
  void set_incremental_vacuum_enabled(uint32_t v) { put32(64, v); }
  int32_t application_id() const { return static_cast<int32_t>(get32(68)); }
  void set_application_id(int32_t v) { put32(68, static_cast<uint32_t>(v)); }
  uint32_t version_valid_for() const { return get32(92); }
  void set_version_valid_for(uint32_t v) { put32(92, v); }
  uint32_t version_number() const { return get32(96); }
  void set_version_number(uint32_t v) { put32(96, v); }

  // Writes the values of a new database (reserved space as given).
  void write_defaults(uint8_t reserved_space);

  // Every field by name, in file order.
  std::string debug() const;

 private:
  uint16_t get16(size_t at) const { return read_be16(p_ + at); }
  uint32_t get32(size_t at) const { return read_be32(p_ + at); }
  void put16(size_t at, uint16_t v) { write_be16(p_ + at, v); }
  void put32(size_t at, uint32_t v) {
    write_be32(p_ + at, v);
  }
  uint8_t* p_;
};

// Writes the header of an empty B-tree page of `type` at `offset` (100 on
// page 1), its cell content starting at `usable_size` (65536 wraps to 0).
void write_empty_btree_page(std::span<uint8_t> page, uint8_t type, size_t offset, uint32_t usable_size);
// The same for a table leaf (page 1 of a new database).
void write_empty_table_leaf(std::span<uint8_t> page, size_t offset, uint32_t usable_size);

// Page 1 of a new database in a cleared 4096-byte buffer: the default header
// (reserved space for the cipher's tag and nonce when a mode is given) and an
// empty schema root. Loaded, no WAL tag, not pinned.
PageRef default_page1(std::optional<CipherMode> cipher);

// A loaded page numbered `page_no` with a page-sized buffer of the pool
// (4096 bytes while the pool's page size is unset), all zero: the pool
// clears every buffer it hands out, so callers need not clear it again.
PageRef allocate_new_page(size_t page_no, const BufferPool& pool);

// Page 1 as it is first written: a page of the pool (finalized with the
// header's page size) holding `header` and an empty schema root sized for
// the header's page size and reserved space; all other bytes zero.
PageRef build_page1(const DatabaseHeader& header, const BufferPool& pool);

// The pending page 1 rebuilt for another page size before the file exists:
// a cleared buffer of the new size, the old header with only the page size
// changed, and an empty schema root.
PageRef page1_with_page_size(const Page& old_page1, PageSize page_size);

// Read access to the header of a held page 1.
class HeaderRef {
 public:
  explicit HeaderRef(PageRef page1) : page_(std::move(page1)) {}
  // The first 100 bytes of the page's buffer; a page without buffer, or with
  // fewer than 100 bytes, is a programming error.
  const DatabaseHeader borrow() const;
  const PageRef& page() const { return page_; }

 private:
  PageRef page_;
};

// Write access to the header of page 1; whoever hands one out has marked the
// page dirty.
class HeaderRefMut {
 public:
  explicit HeaderRefMut(PageRef page1) : page_(std::move(page1)) {}
  DatabaseHeader borrow_mut() const;
  const PageRef& page() const { return page_; }

 private:
  PageRef page_;
};

// Page 1 of a database whose file is still empty, shared by the database's
// pagers; empty once page 1 exists in the file. The page is marked shared
// before it is published: pagers on several threads pin it at once.
class PendingPage1 {
 public:
  PendingPage1() = default;
  explicit PendingPage1(PageRef page) : page_(mark_shared(std::move(page))) {}
  PageRef load() const { return page_.load(std::memory_order_acquire); }
  void store(PageRef page) { page_.store(mark_shared(std::move(page)), std::memory_order_release); }
  PageRef take() { return page_.exchange(nullptr, std::memory_order_acq_rel); }
  // The database counts as initialized when the slot is empty.
  bool is_empty() const { return load() == nullptr; }

 private:
  static PageRef mark_shared(PageRef page);
  std::atomic<PageRef> page_;
};

}  // namespace quarn_core::storage
