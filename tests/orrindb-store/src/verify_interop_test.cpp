// Verification of files tampered with by the sqlite3 command while closed:
// changed hashes, truncated and NULL blobs, and a damaged page that the
// engine's own check reports.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <sstream>

#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using read_test::Memory;
using orrindb_core::Hash;

std::string lit(const Hash& h) { return "X'" + h.to_string() + "'"; }

TEST(VerifyInterop, TamperedGrainsAreCountedByKind) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  Memory m;
  const Hash a = m.fact("ns", "alice", "lives_in", "paris", 1000);
  const Hash b = m.fact("ns", "bob", "lives_in", "rome", 2000);
  const Hash c = m.event("ns", "a meeting about the budget", 3000);
  m.event("ns", "lunch", 4000);
  auto report = m->verify();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->passed());
  EXPECT_EQ(report->grains, 4u);
  m.close();

  // Another hash for an intact blob; a blob cut short.
  db_test::sqlite(m.path(), "UPDATE grains SET hash = randomblob(32) WHERE hash = " + lit(a) +
                                "; UPDATE grains SET blob = substr(blob, 1, length(blob) - 3) WHERE hash = " + lit(b) +
                                ";");
  report = m->verify();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->integrity, "ok");
  EXPECT_EQ(report->grains, 4u);
  EXPECT_EQ(report->mismatches, 1u);
  EXPECT_EQ(report->undecodable, 1u);
  EXPECT_FALSE(report->passed());
  m.close();

  // A NULL blob, once the column's NOT NULL is taken out of the schema.
  db_test::sqlite(m.path(), "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, "
                            "'blob BLOB NOT NULL', 'blob BLOB') WHERE name = 'grains';");
  ASSERT_EQ(db_test::sqlite(m.path(), "UPDATE grains SET blob = NULL WHERE hash = " + lit(c) +
                                          "; SELECT count(*) FROM grains WHERE blob IS NULL;"),
            "1");
  report = m->verify();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->mismatches, 1u);
  EXPECT_EQ(report->undecodable, 2u);
}

// The object of two triples rows changed in the page on the closed file,
// their index entries left as they were: the engine's check reports each
// entry the rows no longer have.
TEST(VerifyInterop, EngineFindingsAreJoined) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  Memory m;
  for (int i = 0; i < 6; ++i) m.fact("ns", fmt::format("s{}", i), "knows", fmt::format("o{}", i), 1000 + i);
  m.close();
  std::vector<uint8_t> file = db_test::read_file(m.path());
  // Each row is the record (ns, s, p, o, seq, cur = 1) of small integers:
  // a header of serial types (9 for the constant 1, else a one-byte
  // integer), then the bytes of those that have any.
  for (const auto& row : quarn_test::sqlite3_lines("SELECT ns, s, p, o, seq FROM triples WHERE seq IN (2, 5);", m.path())) {
    std::vector<uint8_t> record = {7}, body;
    size_t o_at = 0;
    std::stringstream in(row + "|1");
    int column = 0;
    for (std::string v; std::getline(in, v, '|'); ++column) {
      const int n = std::stoi(v);
      ASSERT_LT(n, 128) << row;
      record.push_back(n == 1 ? 9 : 1);
      if (column == 3) o_at = body.size();
      if (n != 1) body.push_back(static_cast<uint8_t>(n));
    }
    record.insert(record.end(), body.begin(), body.end());
    auto at = std::search(file.begin(), file.end(), record.begin(), record.end());
    ASSERT_NE(at, file.end()) << row;
    uint8_t& o = at[7 + static_cast<std::ptrdiff_t>(o_at)];
    o = static_cast<uint8_t>(o + 100);
  }
  db_test::write_file(m.path(), file);
  // sqlite3 finds the same entries missing, in the same words and order.
  const std::vector<std::string> theirs = quarn_test::sqlite3_lines("PRAGMA integrity_check;", m.path());
  ASSERT_EQ(theirs.size(), 4u);
  EXPECT_EQ(theirs.front(), "row 2 missing from index idx_pos");

  auto report = m->verify();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->integrity, fmt::format("{}", fmt::join(theirs, "; ")));
  EXPECT_TRUE(report->internal_fts_lines.empty());
  EXPECT_EQ(report->grains, 6u);
  EXPECT_EQ(report->mismatches, 0u);
  EXPECT_EQ(report->undecodable, 0u);
  EXPECT_FALSE(report->passed());
}

}  // namespace
