// IntegrityCk over a file sqlite3 made, with every page read left pending
// by the back end: the walk hands each wait back and resumes with the page it
// waited for, so it reads every page once and ends with the same findings as
// a walk that waits in place.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cursor_test_harness.h"
#include "quarn_core/storage/btree_integrity.h"
#include "tests/quarn_core/storage/btree_test_harness.h"

namespace quarn_test {
namespace {

constexpr const char* kSchema =
    "PRAGMA page_size=1024;"
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c BLOB);"
    "CREATE INDEX t_b ON t(b);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
    " INSERT INTO t SELECT i, printf('row %05d', i), CASE WHEN i % 50 = 0 THEN zeroblob(3000) END FROM n;"
    "DELETE FROM t WHERE a BETWEEN 200 AND 320;";

std::vector<std::vector<Value>> check(SqliteFile& f, size_t max_errors) {
  auto b = new_builder();
  const size_t msg = b.alloc_registers(2);
  b.emit_insn(insn::IntegrityCk{.db = 0,
                                .max_errors = max_errors,
                                .roots = {1, f.root("t"), f.root("t_b")},
                                .dropped_roots = {},
                                .message_register = msg});
  b.emit_insn(insn::ResultRow{.start_reg = msg, .count = 1});
  Built prog = finish(std::move(b), f.conn);
  auto rows = run(prog, f.db->pager);
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  return rows ? *rows : std::vector<std::vector<Value>>{};
}

TEST(IntegrityCk, ResumesAfterEveryPendingReadAndReadsEachPageOnce) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqliteFile f(kSchema, std::make_shared<DelayedReadIO>(io::UnixIO::new_()), 4);
  f.begin_read();
  const auto rows = check(f, 100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][0].is_null()) << rows[0][0].to_string();
  const size_t pages = std::stoul(f.sqlite("PRAGMA page_count;"));
  const size_t delayed = static_cast<DelayedReadIO&>(*f.db->io).delayed();
  // Every page but the header read once, nothing read again from the start.
  EXPECT_GE(delayed, pages - 1);
  EXPECT_LE(delayed, pages + 1);
  f.close();
}

// With pages not reached by any root the findings are those of the walk
// that waits in place, in the same order.
TEST(IntegrityCk, FindingsEqualThoseOfTheWalkThatWaits) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqliteFile delayed(kSchema, std::make_shared<DelayedReadIO>(io::UnixIO::new_()), 4);
  delayed.begin_read();
  auto b = new_builder();
  const size_t msg = b.alloc_registers(2);
  // The index is left out: its pages are never used.
  b.emit_insn(insn::IntegrityCk{
      .db = 0, .max_errors = 10, .roots = {1, delayed.root("t")}, .dropped_roots = {}, .message_register = msg});
  b.emit_insn(insn::ResultRow{.start_reg = msg, .count = 1});
  Built prog = finish(std::move(b), delayed.conn);
  auto rows = run(prog, delayed.db->pager);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  auto waited = storage::integrity_check(*delayed.db->pager, {1, delayed.root("t")}, 10);
  ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
  const auto text = storage::format_integrity_check_result(*waited);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("never used"), std::string::npos) << *text;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].to_string(), *text);
  delayed.close();
}

// A zeroed index root is a finding, not a failure of the check: the walk
// names the page, goes on with the other trees and reports the pages only
// that root reached as never used.
TEST(IntegrityCk, ZeroedPageIsAFindingAndTheWalkGoesOn) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqliteFile f(kSchema);
  const uint32_t root = f.root("t_b");
  const size_t page_size = std::stoul(f.sqlite("PRAGMA page_size;"));
  {
    std::fstream file(f.path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>((root - 1) * page_size));
    const std::string zeros(page_size, '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  f.begin_read();
  const auto rows = check(f, 100);
  ASSERT_EQ(rows.size(), 1u);
  const std::string text = rows[0][0].to_string();
  EXPECT_EQ(text.rfind(fmt::format("Page {}: not a valid b-tree page: Invalid page type: 0", root), 0), 0u) << text;
  EXPECT_NE(text.find("never used"), std::string::npos) << text;
  f.close();
}

}  // namespace
}  // namespace quarn_test
