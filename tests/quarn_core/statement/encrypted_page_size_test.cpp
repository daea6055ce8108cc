// An encrypted database made at every page size: each page gives up the
// cipher's reserved bytes, so rows written at any size come back after a
// reopen with the key and the file passes the integrity check. A size that
// leaves a page too little room for the cipher is refused, and the database
// goes on at the size it had. A writer killed at random points leaves
// exactly the transactions it saw commit, at small and large pages alike.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "quarn_core/storage/encryption.h"
#include "sql_rows.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/killed_writer.h"

namespace quarn_test {
namespace {

using namespace quarn_core;

const std::string kKey(64, 'e');

DatabaseOptions encryption_on() {
  DatabaseOptions o;
  o.enable_encryption = 1;
  return o;
}

struct Opened {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
};

Result<Opened> open_encrypted(const std::string& path, const char* cipher) {
  // The 128-bit ciphers take a 16-byte key.
  const std::string hex = std::string_view(cipher).find("128") != std::string_view::npos ? kKey.substr(0, 32) : kKey;
  auto db = QTRY(db_test::open_path(path, OpenFlags::Create(), encryption_on(), EncryptionOpts{cipher, hex}));
  auto key = QTRY(storage::EncryptionKey::from_hex_string(hex));
  auto conn = QTRY(db->connect_with_encryption(std::move(key)));
  return Opened{std::move(db), std::move(conn)};
}

std::string q(const std::shared_ptr<Connection>& c, const std::string& sql) {
  return rows_of(c, sql, RowsStyle{"NULL", true});
}

// Rows small and large (overflow pages at every size) and an index, so that
// interior, leaf and overflow pages are all written.
const std::string kFill = [] {
  std::string sql =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, body);"
      "CREATE INDEX tb ON t(substr(body, 1, 20));"
      "INSERT INTO t(body) VALUES ";
  for (int i = 1; i <= 300; ++i) sql += fmt::format("{}('{}-' || hex(randomblob({})))", i > 1 ? ", " : "", i, i % 900);
  return sql;
}();
std::string check(const std::shared_ptr<Connection>& c) {
  return rows_of(c, "SELECT count(*), sum(length(body)) FROM t") + "\n" + rows_of(c, "PRAGMA integrity_check");
}

TEST(EncryptedPageSize, EveryPageSizeWorksOrIsRefused) {
  struct Cipher {
    const char* name;
    uint32_t reserved;
  };
  const Cipher ciphers[] = {{"aes256gcm", 28}, {"aegis128l", 32}, {"aegis256", 48}};
  for (const Cipher& cipher : ciphers) {
    for (uint32_t size = 512; size <= 65536; size *= 2) {
      SCOPED_TRACE(fmt::format("{} at {}", cipher.name, size));
      db_test::TempDir dir;
      const std::string path = dir / "e.db";
      // A page must keep 480 usable bytes, as sqlite3 requires.
      const bool fits = size - cipher.reserved >= 480;
      std::string expected;
      {
        auto o = open_encrypted(path, cipher.name);
        ASSERT_TRUE(o) << o.error().to_string();
        const std::string set = q(o->conn, fmt::format("PRAGMA page_size = {}", size));
        if (fits) {
          EXPECT_EQ(set, "");
        } else {
          EXPECT_EQ(set, fmt::format("error: page size {} leaves too little room for the {}-byte reserve of cipher {}",
                                     size, cipher.reserved, cipher.name));
        }
        const uint32_t effective = fits ? size : 4096;
        EXPECT_EQ(q(o->conn, "PRAGMA page_size"), std::to_string(effective));
        ASSERT_EQ(run(o->conn, kFill), "");
        expected = check(o->conn);
        EXPECT_TRUE(expected.ends_with("\nok")) << expected;
        EXPECT_EQ(q(o->conn, "PRAGMA page_size"), std::to_string(effective));
        ASSERT_TRUE(o->conn->close());
      }
      const auto stored = db_test::read_file(path);
      ASSERT_GE(stored.size(), 100u);
      EXPECT_EQ(std::string(stored.begin(), stored.begin() + 5), "Quarn");
      EXPECT_EQ(stored[20], cipher.reserved);
      auto o = open_encrypted(path, cipher.name);
      ASSERT_TRUE(o) << o.error().to_string();
      EXPECT_EQ(check(o->conn), expected);
      ASSERT_TRUE(o->conn->close());
    }
  }
}

// A size set and set back before the first write: the database is made at
// the last one.
TEST(EncryptedPageSize, SetBackBeforeTheFirstWrite) {
  for (const char* sizes : {"8192, 4096", "4096, 65536, 512", "512, 1024, 2048"}) {
    SCOPED_TRACE(sizes);
    db_test::TempDir dir;
    const std::string path = dir / "e.db";
    auto o = open_encrypted(path, "aes256gcm");
    ASSERT_TRUE(o) << o.error().to_string();
    std::string last;
    for (std::string_view rest = sizes; !rest.empty();) {
      const size_t comma = rest.find(", ");
      last = std::string(rest.substr(0, comma));
      EXPECT_EQ(q(o->conn, "PRAGMA page_size = " + last), "");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    ASSERT_EQ(run(o->conn, kFill), "");
    EXPECT_EQ(q(o->conn, "PRAGMA page_size"), last);
    EXPECT_TRUE(check(o->conn).ends_with("\nok"));
    ASSERT_TRUE(o->conn->close());
  }
}

// Killed writers on encrypted files of small and large pages.
constexpr int64_t kTxs = 20;
constexpr int64_t kRowsPerTx = 40;

std::string insert_of(int64_t t) {
  std::string sql = "INSERT INTO t VALUES ";
  for (int64_t j = 0; j < kRowsPerTx; ++j)
    sql += fmt::format("{}({}, hex(randomblob({})))", j ? ", " : "", t, 60 + j * 7 % 500);
  return sql;
}

TEST(EncryptedPageSize, KilledWriterLeavesExactlyItsCommits) {
  std::mt19937_64 pick(20261216);
  for (uint32_t size : {512u, 1024u, 8192u, 65536u}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("page size {}, round {}", size, round));
      db_test::TempDir dir;
      const std::string path = dir / "k.db";
      // aegis256 reserves 48 bytes: too many for 512-byte pages.
      const char* cipher = size == 512 ? "aes256gcm" : "aegis256";
      {
        auto o = open_encrypted(path, cipher);
        ASSERT_TRUE(o) << o.error().to_string();
        ASSERT_EQ(q(o->conn, fmt::format("PRAGMA page_size = {}", size)), "");
        ASSERT_EQ(run(o->conn, "CREATE TABLE t(tx, body)"), "");
        ASSERT_TRUE(o->conn->close());
      }
      const size_t commits = killed_writer::run(pick, round % 2 == 0, kTxs * 3, [&](const auto& child) {
        auto o = open_encrypted(path, cipher);
        if (!o) ::_exit(3);
        size_t op = 0;
        for (int64_t t = 0; t < kTxs; ++t) {
          for (const std::string& sql :
               {std::string("BEGIN"),
                insert_of(t),
                std::string("COMMIT")}) {
            child.before(op++);
            if (!run(o->conn, sql).empty()) ::_exit(4);
          }
          child.committed();
        }
        (void)o->conn->close();
      });
      auto o = open_encrypted(path, cipher);
      ASSERT_TRUE(o) << o.error().to_string();
      const auto seen = std::stoll(q(o->conn, "SELECT count(DISTINCT tx) FROM t"));
      const auto n = static_cast<int64_t>(commits);
      EXPECT_TRUE(seen == n || (n < kTxs && seen == n + 1)) << seen << " transactions, " << commits << " reported";
      EXPECT_EQ(q(o->conn, "SELECT count(*) FROM t"), std::to_string(seen * kRowsPerTx));
      EXPECT_EQ(q(o->conn, "SELECT max(tx) FROM t HAVING count(*) > 0"),
                seen ? std::to_string(seen - 1) : "");
      EXPECT_EQ(q(o->conn, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(q(o->conn, "PRAGMA page_size"), std::to_string(size));
      // The recovered file takes new writes.
      EXPECT_EQ(run(o->conn, "INSERT INTO t VALUES (-1, 'after')"), "");
      ASSERT_TRUE(o->conn->close());
    }
  }
}

}  // namespace
}  // namespace quarn_test
