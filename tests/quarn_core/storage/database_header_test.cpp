/*
 * Builds page 1 of a new database, reads and writes its header fields, and compares them with
 * fixed bytes and with sqlite3 itself. DatabaseHeader works on bytes held elsewhere, so most tests
 * write through one route and look through the other: setters against raw offsets, or a built page
 * against a view. A new page 1 starts as default_page1(), may be rebuilt for another page size,
 * and is copied into a pool buffer by build_page1() before it goes to a file. PendingPage1 holds
 * that page until it is taken, and its pins must survive use by several threads. The sqlite3 tests
 * run in both directions, and are skipped where the program is not installed.
 */
#include "quarn_core/storage/database_header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {

using namespace quarn_core::storage;
namespace fs = std::filesystem;

// Returns a copy, so the bytes stay valid when the page was a temporary, as in
// bytes_of(default_page1(mode)).
std::vector<uint8_t> bytes_of(const PageRef& p) {
  auto s = p->get().as_slice();
  return {s.begin(), s.end()};
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/quarn_header_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The whole page is compared with an image built by hand, so a stray byte between the known fields
// fails the test as well.
TEST(DatabaseHeader, NewDatabasePage1MatchesTheFileFormat) {
  PageRef page = default_page1(std::nullopt);
  EXPECT_EQ(page->get_id(), 1u);
  EXPECT_TRUE(page->is_loaded());
  EXPECT_FALSE(page->is_dirty());
  EXPECT_FALSE(page->is_pinned());
  EXPECT_EQ(page->wal_tag(), Page::kNoWalTag);

  auto b = bytes_of(page);
  ASSERT_EQ(b.size(), 4096u);
  std::vector<uint8_t> want(4096, 0);
  // Bytes 0 to 27: the magic text, page size 0x1000 = 4096, write and read version 2 for WAL,
  // nothing reserved, the three fixed fractions 64, 32 and 32, and change counter 1. The database
  // size at offset 28 stays 0 until a first write sets it.
  const uint8_t head[] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0,
                          0x10, 0x00, 0x02, 0x02, 0x00, 0x40, 0x20, 0x20, 0x00, 0x00, 0x00, 0x01};
  std::copy(std::begin(head), std::end(head), want.begin());
  // From offset 44: schema format 4, cache size 0xFFFFF830, which is -2000 as a signed number, no
  // largest root page, and text encoding 1 for UTF-8.
  const uint8_t at44[] = {0, 0, 0, 4, 0xFF, 0xFF, 0xF8, 0x30, 0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(std::begin(at44), std::end(at44), want.begin() + 44);
  // 0x002E7E58 is 3047000, stored both as the version the change counter is valid for and as the
  // library version.
  const uint8_t version[] = {0x00, 0x2E, 0x7E, 0x58, 0x00, 0x2E, 0x7E, 0x58};
  std::copy(std::begin(version), std::end(version), want.begin() + 92);
  // The b-tree header follows the 100 header bytes: type 13 is a table leaf, and bytes 105 and 106
  // give 0x1000 as the start of the cell content, the end of the page, since there are no cells.
  want[100] = 0x0D;
  want[105] = 0x10;
  want[106] = 0x00;
  EXPECT_EQ(b, want);

  const DatabaseHeader h = DatabaseHeader::view(b);
  EXPECT_TRUE(h.has_sqlite_magic());
  EXPECT_EQ(h.page_size().get(), 4096u);
  EXPECT_EQ(h.write_version().to_version(), Version::Wal);
  EXPECT_EQ(h.default_page_cache_size().value, -2000);
  EXPECT_EQ(h.version_number(), 3047000u);
  EXPECT_EQ(h.debug(),
            "DatabaseHeader { magic: [83, 81, 76, 105, 116, 101, 32, 102, 111, 114, 109, 97, 116, 32, 51, 0], "
            "page_size: PageSize(4096), write_version: Wal, read_version: Wal, reserved_space: 0, "
            "max_embed_frac: 64, min_embed_frac: 32, leaf_frac: 32, change_counter: 1, database_size: 0, "
            "freelist_trunk_page: 0, freelist_pages: 0, schema_cookie: 0, schema_format: 4, "
            "default_page_cache_size: CacheSize(-2000), vacuum_mode_largest_root_page: 0, "
            "text_encoding: TextEncoding::Utf8, user_version: 0, incremental_vacuum_enabled: 0, application_id: 0, "
            "_padding: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], version_valid_for: 3047000, "
            "version_number: 3047000 }");
}

// The reserved bytes lie at the end of each page, so the cell content of the empty root must start
// in front of them: 4096 - 28 = 4068. For AES-GCM the 28 bytes are a 12-byte nonce and a 16-byte
// tag.
TEST(DatabaseHeader, CipherReservesItsTagAndNonce) {
  struct Case {
    CipherMode mode;
    uint8_t reserved;
    uint16_t content_start;
  } cases[] = {{CipherMode::Aes256Gcm, 28, 4068}, {CipherMode::Aes128Gcm, 28, 4068}, {CipherMode::Aegis128L, 32, 4064},
               {CipherMode::Aegis128X4, 32, 4064}, {CipherMode::Aegis256, 48, 4048}, {CipherMode::Aegis256X2, 48, 4048}};
  for (const Case& c : cases) {
    auto b = bytes_of(default_page1(c.mode));
    EXPECT_EQ(b[20], c.reserved);
    // The two bytes are joined with the high one first: 0x0F and 0xE4 give 0x0FE4 = 4068.
    EXPECT_EQ(b[105] << 8 | b[106], c.content_start);
  }
}

// Every field lands at its offset, big-endian, and reads back.
TEST(DatabaseHeader, FieldsAreBigEndianInPlace) {
  std::vector<uint8_t> buf(100, 0);
  // The header writes straight into buf, so the raw bytes can be checked at their offsets without
  // a step that stores them. buf must keep its storage while h is in use.
  DatabaseHeader h(buf);
  // 65536 does not fit into the two bytes of the field and is stored as 1, seen below as 00 01 at
  // offset 16.
  h.set_page_size(PageSize::from_size(65536));
  h.set_write_version(RawVersion::from(Version::Mvcc));
  h.set_read_version(RawVersion::from(Version::Legacy));
  h.set_reserved_space(48);
  // Multi-byte values made of rising, distinct bytes expose a wrong byte order or offset:
  // 0x01020304 must appear as 1, 2, 3, 4 at offset 24.
  h.set_change_counter(0x01020304);
  h.set_database_size(0x05060708);
  h.set_freelist_trunk_page(0x090a0b0c);
  h.set_freelist_pages(0x0d0e0f10);
  h.set_schema_cookie(0x11121314);
  h.set_schema_format(0x15161718);
  // Negative values check the signed fields: -2 must be stored as ff ff ff fe.
  h.set_default_page_cache_size(CacheSize{-2});
  h.set_vacuum_mode_largest_root_page(0x1d1e1f20);
  h.set_text_encoding(TextEncoding{TextEncoding::Utf16Be});
  h.set_user_version(-1);
  h.set_incremental_vacuum_enabled(0x29);
  h.set_application_id(0x2a2b2c2d);
  h.set_version_valid_for(0x3d3e3f40);
  h.set_version_number(0x41424344);
  struct Field {
    size_t at;
    std::vector<uint8_t> bytes;
  } fields[] = {
      {16, {0x00, 0x01}},           {18, {0xff, 0x01, 48}},       {24, {1, 2, 3, 4}},
      {28, {5, 6, 7, 8}},           {32, {9, 10, 11, 12}},        {36, {13, 14, 15, 16}},
      {40, {17, 18, 19, 20}},       {44, {21, 22, 23, 24}},       {48, {0xff, 0xff, 0xff, 0xfe}},
      {52, {29, 30, 31, 32}},       {56, {0, 0, 0, 3}},           {60, {0xff, 0xff, 0xff, 0xff}},
      {64, {0, 0, 0, 0x29}},        {68, {0x2a, 0x2b, 0x2c, 0x2d}}, {92, {0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43, 0x44}},
  };
  for (const Field& f : fields)
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + f.at, buf.begin() + f.at + f.bytes.size()), f.bytes) << f.at;
  EXPECT_EQ(h.page_size().get(), 65536u);
  EXPECT_EQ(h.user_version(), -1);
  EXPECT_EQ(h.default_page_cache_size().value, -2);
  EXPECT_EQ(h.schema_cookie(), 0x11121314u);
  EXPECT_EQ(h.application_id(), 0x2a2b2c2d);

  // A 65536-byte page with nothing reserved stores its cell content start as 0.
  std::vector<uint8_t> big(65536, 0xEE);
  write_empty_table_leaf(big, 100, 65536);
  EXPECT_EQ(big[100], 13);
  EXPECT_EQ(big[105], 0);
  EXPECT_EQ(big[106], 0);
}

TEST(DatabaseHeader, FieldTypeTexts) {
  struct {
    uint16_t stored;
    uint32_t size;
    bool valid;
  } sizes[] = {{512, 512, true}, {4096, 4096, true}, {1, 65536, true}, {1000, 1000, false}, {256, 256, false}};
  for (auto& s : sizes) {
    EXPECT_EQ(PageSize{s.stored}.get(), s.size);
    EXPECT_EQ(PageSize::is_valid(s.size), s.valid) << s.size;
  }
  // Tested apart from the table because 131072 has no 16-bit stored form.
  EXPECT_FALSE(PageSize::is_valid(131072));
  EXPECT_EQ(PageSize{1}.debug(), "PageSize(1)");
  EXPECT_EQ(RawVersion{1}.debug(), "Legacy");
  EXPECT_EQ(RawVersion{2}.debug(), "Wal");
  EXPECT_EQ(RawVersion{255}.debug(), "Mvcc");
  // A raw version keeps a byte it can't name, so a header with an unknown version can still be
  // read and printed; to_version() then yields no value.
  EXPECT_EQ(RawVersion{3}.debug(), "RawVersion::Invalid(3)");
  EXPECT_FALSE(RawVersion{3}.to_version());
  EXPECT_EQ(CacheSize{-2000}.debug(), "CacheSize(-2000)");
  const char* display[] = {"UTF-8", "UTF-16le", "UTF-16be"};
  const char* debug[] = {"TextEncoding::Utf8", "TextEncoding::Utf16Le", "TextEncoding::Utf16Be"};
  for (uint32_t v = 1; v <= 3; v++) {
    EXPECT_EQ(TextEncoding{v}.display(), display[v - 1]);
    EXPECT_EQ(TextEncoding{v}.debug(), debug[v - 1]);
  }
  EXPECT_EQ(TextEncoding{4}.display(), "TextEncoding::Invalid(4)");
  EXPECT_EQ(TextEncoding{4}.debug(), "TextEncoding::Invalid(4)");
}

TEST(DatabaseHeader, AllocatedPagesAndThePendingSlot) {
  // The pool is not finalized, so the page has the default size of 4096 bytes.
  auto pool = BufferPool::begin_init(nullptr, kTestingArenaSize);
  PageRef p = allocate_new_page(7, *pool);
  EXPECT_EQ(p->get_id(), 7u);
  EXPECT_TRUE(p->is_loaded());
  EXPECT_EQ(p->get().as_slice().size(), 4096u);

  PendingPage1 slot(default_page1(std::nullopt));
  EXPECT_FALSE(slot.is_empty());
  PageRef taken = slot.take();
  EXPECT_EQ(taken->get_id(), 1u);
  EXPECT_TRUE(slot.is_empty());
  // take() hands the page over once; a second call on the empty slot gives null instead of
  // failing.
  EXPECT_EQ(slot.take(), nullptr);
}

// The pending page 1 is the one page the pagers of several connections pin
// at once, each on its own thread: its pins must not be lost, whichever way
// it entered the slot. A page of one pager counts its pins without atomic
// steps and is not marked.
TEST(DatabaseHeader, PendingPage1TakesPinsFromSeveralThreads) {
  // A page fresh from default_page1() lacks the shared mark, so the mark asserted below must come
  // from the slot, through its constructor for one page and through store() for the other.
  EXPECT_FALSE(default_page1(std::nullopt)->flags() & Page::PAGE_SHARED);
  PendingPage1 built(default_page1(std::nullopt));
  PendingPage1 stored;
  stored.store(default_page1(std::nullopt));
  for (PendingPage1* slot : {&built, &stored}) {
    const PageRef p = slot->load();
    ASSERT_TRUE(p->flags() & Page::PAGE_SHARED);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // Each thread gives back as many pins as it takes, so the count must end at 0. An update
        // lost between threads would leave another number behind or make an unpin abort on the
        // way.
        for (int i = 0; i < 20000; ++i) {
          p->pin();
          p->pin();
          p->unpin();
          p->unpin();
        }
      });
    }
    // The threads use p by reference, so they must end before this round of the loop does, and
    // before the count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(p->pin_count(), 0u);
    EXPECT_DEATH(p->unpin(), "Attempted to unpin page that was not pinned \\| page_id=1");
  }
}

// Page 1 rebuilt for another page size keeps every other header field and
// sizes its empty schema root for the new size and the reserved space.
TEST(DatabaseHeader, Page1ForAnotherPageSize) {
  struct Case {
    std::optional<CipherMode> cipher;
    uint32_t size;
    uint16_t stored;
    uint16_t content_start;
  } cases[] = {{std::nullopt, 65536, 1, 0}, {std::nullopt, 512, 512, 512}, {CipherMode::Aes256Gcm, 8192, 8192, 8164}};
  for (const Case& c : cases) {
    PageRef old = default_page1(c.cipher);
    // A new page has schema cookie 0, so a 5 in the rebuilt page can only have been carried over
    // from the old one.
    HeaderRefMut(old).borrow_mut().set_schema_cookie(5);
    PageRef p = page1_with_page_size(*old, PageSize::from_size(c.size));
    auto b = bytes_of(p);
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(b[16] << 8 | b[17], c.stored);
    EXPECT_EQ(b[105] << 8 | b[106], c.content_start);
    EXPECT_EQ(b[100], 13);
    const DatabaseHeader h = HeaderRef(p).borrow();
    EXPECT_EQ(h.schema_cookie(), 5u);
    EXPECT_EQ(h.reserved_space(), c.cipher ? 28 : 0);
    EXPECT_EQ(h.page_size().get(), c.size);
    EXPECT_TRUE(p->is_loaded());
    EXPECT_EQ(p->get_id(), 1u);
  }
}

// A new database's page 1, with the size the first write gives it, is a
// valid database for sqlite3, which then keeps working in it.
TEST(DatabaseHeader, Page1OpensInSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<CipherMode> reserve;
    uint32_t page_size;
  } cases[] = {{"plain", std::nullopt, 4096},
               {"reserved", CipherMode::Aegis256, 4096},
               {"large", std::nullopt, 65536},
               {"reserved_8k", CipherMode::Aes256Gcm, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path db = dir.path / (std::string(c.name) + ".db");
    // As the first write of page 1 does: settle the size, then build the page
    // in a buffer of the pool.
    PageRef pending = default_page1(c.reserve);
    if (c.page_size != 4096) pending = page1_with_page_size(*pending, PageSize::from_size(c.page_size));
    // The file will hold this one page, so the header has to say 1 in place of the 0 that a new
    // page starts with.
    HeaderRefMut(pending).borrow_mut().set_database_size(1);
    auto pool = BufferPool::begin_init(quarn_core::io::MemoryIO::new_(), kTestingArenaSize);
    // The page size must be settled before build_page1() takes its buffer from the pool; the
    // default of 4096 would not fit the larger cases.
    ASSERT_TRUE(pool->finalize_with_page_size(c.page_size).has_value());
    write_file(db, bytes_of(build_page1(HeaderRef(pending).borrow(), *pool)));

    auto out = quarn_test::sqlite3_lines(
        "PRAGMA integrity_check;\nPRAGMA journal_mode;\nPRAGMA page_size;\nPRAGMA encoding;\n"
        "PRAGMA schema_version;\nCREATE TABLE t(x);\nINSERT INTO t VALUES (1),(2);\nPRAGMA wal_checkpoint(TRUNCATE);\n"
        "SELECT sum(x) FROM t;\n",
        db.string());
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out[0], "ok");
    EXPECT_EQ(out[1], "wal");
    EXPECT_EQ(out[2], std::to_string(c.page_size));
    EXPECT_EQ(out[3], "UTF-8");
    EXPECT_EQ(out[4], "0");
    // The sum is looked up from the back because the checkpoint prints a row of its own before it.
    EXPECT_EQ(out.back(), "3");

    auto after = read_file(db);
    // Page 1 and the root page of the new table make two pages. The one CREATE TABLE raises the
    // schema cookie from 0 to 1.
    ASSERT_GE(after.size(), 2u * c.page_size);
    const DatabaseHeader h = DatabaseHeader::view(after);
    EXPECT_EQ(h.database_size(), 2u);
    EXPECT_EQ(h.schema_cookie(), 1u);
    EXPECT_EQ(h.reserved_space(), c.reserve ? cipher_reserved_bytes(*c.reserve) : 0);
    EXPECT_EQ(h.text_encoding().value, TextEncoding::Utf8);
  }
}

// Headers that sqlite3 writes read back field by field.
TEST(DatabaseHeader, ReadsSqlite3Headers) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  TempDir dir;
  fs::path db = dir.path / "made.db";
  // The page size and the auto-vacuum mode are set before the first table, since sqlite3 fixes
  // both when it creates the database.
  quarn_test::sqlite3_lines(
      "PRAGMA page_size=65536;\nPRAGMA auto_vacuum=2;\nPRAGMA user_version=-7;\nPRAGMA application_id=1234;\n"
      "CREATE TABLE a(x);\nCREATE TABLE b(y);\n",
      db.string());
  auto bytes = read_file(db);
  ASSERT_GE(bytes.size(), 100u);
  const DatabaseHeader h = DatabaseHeader::view(bytes);
  EXPECT_TRUE(h.has_sqlite_magic());
  EXPECT_EQ(h.page_size().stored, 1);
  EXPECT_EQ(h.page_size().get(), 65536u);
  EXPECT_EQ(h.write_version().to_version(), Version::Legacy);
  EXPECT_EQ(h.user_version(), -7);
  EXPECT_EQ(h.application_id(), 1234);
  EXPECT_EQ(h.schema_cookie(), 2u);
  // The ull suffix makes the product 64 bits wide; in 32 bits it would wrap at 65536 pages.
  EXPECT_EQ(h.database_size() * 65536ull, bytes.size());
  // With auto_vacuum=2 the file tracks its largest root page, so that field is not 0, and the
  // incremental flag is set to 1.
  EXPECT_NE(h.vacuum_mode_largest_root_page(), 0u);
  EXPECT_EQ(h.incremental_vacuum_enabled(), 1u);
}

}  // namespace
