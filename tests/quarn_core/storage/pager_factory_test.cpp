// Building pagers: the geometry of hostile headers, sqlite3-made files and
// files that are no database.
#include "pager_test_harness.h"
#include "quarn_core/storage/pager_factory.h"

namespace pager_test {
namespace {

// Builds a 100-byte header that is zero except for the fields the geometry tests vary. The page
// size goes in big-endian, so 4096 (0x1000) becomes 0x10 at offset 16 and 0x00 at offset 17.
std::vector<uint8_t> header(uint16_t stored_page_size, uint8_t reserved, bool plain) {
  std::vector<uint8_t> h(100, 0);
  // Sixteen bytes take in the literal's terminating NUL, which is part of the magic. Without the
  // copy these bytes stay zero, and the table's last row expects that to be read as an encrypted
  // file.
  if (plain) std::memcpy(h.data(), "SQLite format 3", 16);
  h[16] = static_cast<uint8_t>(stored_page_size >> 8);
  h[17] = static_cast<uint8_t>(stored_page_size);
  h[20] = reserved;
  return h;
}

TEST(PagerFactory, GeometryOfHostileHeaders) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<TolveError::Kind> error;
    // Compared only when no error is expected; the failing rows just put 0 here.
    uint32_t page_size;
  } cases[] = {
      {"short", std::vector<uint8_t>(60, 0), TolveError::Kind::NotADB, 0},
      {"4096", header(4096, 0, true), std::nullopt, 4096},
      {"1 stands for 65536", header(1, 0, true), std::nullopt, 65536},
      {"no power of two", header(1000, 0, true), TolveError::Kind::Corrupt, 0},
      {"below 512", header(256, 0, true), TolveError::Kind::Corrupt, 0},
      {"zero", header(0, 0, true), TolveError::Kind::Corrupt, 0},
      {"reserved leaves 412 usable", header(512, 100, true), TolveError::Kind::Corrupt, 0},
      {"reserved leaves 480 usable", header(512, 32, true), std::nullopt, 512},
      // An encrypted file's reserved bytes belong to its cipher.
      {"encrypted, large reserve", header(512, 100, false), std::nullopt, 512},
  };
  for (const auto& c : cases) {
    auto g = PageGeometry::from_header(c.bytes);
    if (c.error) {
      ASSERT_FALSE(g) << c.what;
      EXPECT_EQ(g.error().kind(), *c.error) << c.what;
    } else {
      // The streamed message is evaluated only on failure, so error() is not called on a result
      // that holds a value.
      ASSERT_TRUE(g) << c.what << ": " << g.error().to_string();
      EXPECT_EQ(g->page_size, c.page_size) << c.what;
      EXPECT_EQ(g->reserved_space, c.bytes[20]) << c.what;
    }
  }
}

TEST(PagerFactory, OpensSqliteFilesAndRefusesOthers) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  TempDir dir;
  const fs::path made = dir / "made.db";
  sqlite(made, "PRAGMA page_size=8192; CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  auto open = [&](const fs::path& p) {
    // No page size is set here, so the 8192 checked below has to come from the file's own header.
    PagerSetup setup;
    setup.io = io;
    auto f = io->open_file(p.string(), io::OpenFlags::Create() | io::OpenFlags::NoLock(), false);
    EXPECT_TRUE(f);
    setup.file = *f;
    setup.arena_bytes = kTestingArenaSize;
    return open_pager(std::move(setup));
  };
  auto pager = open(made);
  ASSERT_TRUE(pager) << pager.error().to_string();
  EXPECT_EQ((*pager)->page_size(), 8192u);
  EXPECT_EQ((*pager)->buffer_pool()->page_size(), 8192u);
  EXPECT_EQ((*pager)->usable_space().value(), 8192u);
  EXPECT_TRUE((*pager)->is_initialized());

  // An empty file is a new database whose page 1 waits in memory.
  auto fresh = open(dir / "new.db");
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_FALSE((*fresh)->is_initialized());

  // The temporary stream closes at the end of this statement, so the text is on file before open
  // reads it. It is not empty, so it cannot pass for a new database, and it is shorter than a
  // 100-byte header.
  std::ofstream(dir / "text.db") << "not a database, just some words";
  auto text = open(dir / "text.db");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), TolveError::Kind::NotADB);
}

}  // namespace
}  // namespace pager_test
