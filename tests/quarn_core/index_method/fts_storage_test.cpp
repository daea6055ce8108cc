// The full-text storage table: its creation by nested statements, the chunk
// layout of stored files, range reads with their errors, and replacing and
// removing a file's entries.
#include "quarn_core/index_method/fts_storage.h"

#include <gtest/gtest.h>

#include <array>

#include "fts_dir_fixture.h"
#include "method_storage_integrity.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"

namespace quarn_test {
namespace {

using namespace quarn_core::index_method;
using quarn_core::storage::BTreeCursor;
using quarn_fts::Bytes;
using quarn_fts::FtsErrorKind;

// Byte i is (i * 131 + i / 4096 + salt) mod 256. Without the i / 4096 term the bytes would repeat
// every 256, and two neighbouring chunks would look alike; with it they differ by 128. For salt 5,
// byte 0 is 5 and byte 524,288, the first of chunk 1, is 133, so a read of the neighbouring chunk
// shows up.
Bytes pattern(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 4096 + salt) & 0xff);
  return Bytes(std::move(v));
}

// The caller owns the cursor, and the tests that reopen or close the database reset it first.
std::unique_ptr<BTreeCursor> key_cursor(const FtsDirDb& f, int64_t root) {
  auto c = BTreeCursor::new_index(f.pager(), root, storage_key_info());
  EXPECT_TRUE(c.has_value());
  (*c)->register_with_pager();
  return std::move(*c);
}

// A failed ASSERT here ends this helper but not the test that called it, so later checks still
// run.
void put_file(BTreeCursor& c, const std::string& path, const Bytes& b) {
  auto r = replace_file_entries(c, path, b);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// A failed scan is reported and gives an empty map, so that the caller's size checks fail instead
// of dereferencing an error.
StoredFiles scan(const FtsDirDb& f, int64_t root) {
  auto s = scan_storage(f.pager(), root, [](const std::string&) { return true; });
  EXPECT_TRUE(s.has_value());
  return s ? *s : StoredFiles{};
}

TEST(FtsStorage, CreatedByNestedStatementsOnceAndQualifiedInAttachedDatabase) {
  FtsDirDb f;
  f.begin_write();
  TestMethodConnection mc(f.conn);
  const std::string table = fts_dir_table_name("fx");
  ASSERT_TRUE(initialize_btree_storage_table(mc, 0, table));
  ASSERT_TRUE(initialize_btree_storage_table(mc, 0, table));  // as opening for reading does
  f.exec("COMMIT");
  // Two statements per call: the second call issues both again, and IF NOT EXISTS makes them do
  // nothing.
  ASSERT_EQ(mc.statements.size(), 4u);
  EXPECT_EQ(mc.statements[0],
            "CREATE TABLE IF NOT EXISTS __quarn_internal_fts_dir_fx (path TEXT NOT NULL, chunk_no INTEGER NOT NULL, "
            "bytes BLOB NOT NULL)");
  EXPECT_EQ(mc.statements[1],
            "CREATE INDEX IF NOT EXISTS __quarn_internal_fts_dir_fx_key ON __quarn_internal_fts_dir_fx USING "
            "backing_btree (path, chunk_no, bytes)");
  EXPECT_EQ(f.rows("SELECT type, name, tbl_name FROM sqlite_schema WHERE name LIKE '__quarn_internal_fts_dir%' "
                   "ORDER BY name"),
            "table|__quarn_internal_fts_dir_fx|__quarn_internal_fts_dir_fx\n"
            "index|__quarn_internal_fts_dir_fx_key|__quarn_internal_fts_dir_fx");
  // Page 1 is the root of sqlite_schema, so a real index root lies above it.
  EXPECT_GT(f.key_root(), 1);

  // In an attached database both objects go there, qualified by its name.
  f.exec(fmt::format("ATTACH '{}' AS aux", f.dir / "aux.db"));
  f.begin_write();
  TestMethodConnection ma(f.conn);
  // Database 2 is the first attached one; 0 is main and 1 is temp.
  ASSERT_TRUE(initialize_btree_storage_table(ma, 2, table));
  f.exec("COMMIT");
  ASSERT_EQ(ma.statements.size(), 2u);
  EXPECT_TRUE(ma.statements[0].starts_with("CREATE TABLE IF NOT EXISTS aux.__quarn_internal_fts_dir_fx ("))
      << ma.statements[0];
  // Only the index name carries the database. SQL's CREATE INDEX takes an unqualified table name
  // and looks for it in the index's own database.
  EXPECT_TRUE(ma.statements[1].starts_with("CREATE INDEX IF NOT EXISTS aux.__quarn_internal_fts_dir_fx_key ON "
                                           "__quarn_internal_fts_dir_fx USING"))
      << ma.statements[1];
  EXPECT_EQ(f.rows("SELECT type, name FROM aux.sqlite_schema ORDER BY name"),
            "table|__quarn_internal_fts_dir_fx\nindex|__quarn_internal_fts_dir_fx_key");
  // The two objects listed earlier and one whose name that LIKE leaves out; creating the storage
  // in aux added nothing to main.
  EXPECT_EQ(f.rows("SELECT count(*) FROM main.sqlite_schema"), "3");
}

TEST(FtsStorage, FilesAreCutIntoChunksAndReadBackByRange) {
  FtsDirDb f;
  f.begin_write();
  const int64_t root = f.create_storage();
  auto c = key_cursor(f, root);
  // Sizes on both sides of a chunk boundary, plus the empty file. An exact multiple must not leave
  // an empty chunk behind it.
  const std::pair<std::string, size_t> files[] = {
      {"empty", 0}, {"exact", kChunkSize}, {"one_more", kChunkSize + 1}, {"small", 1}, {"three", 2 * kChunkSize + 5}};
  // The salt is the size cut to 8 bits: 0 for kChunkSize, 5 for 2 * kChunkSize + 5. The comparison
  // with "three" below has to use the same 5.
  for (const auto& [path, n] : files) put_file(*c, path, pattern(n, static_cast<uint8_t>(n)));
  f.exec("COMMIT");
  c.reset();
  f.reopen();
  f.begin();
  const StoredFiles stored = scan(f, root);
  // A file of n > 0 bytes has n / kChunkSize entries, rounded up, numbered from 0. An empty file
  // has one entry under kEmptyFileChunk, so its path is still found.
  const std::map<std::string, std::vector<std::pair<int64_t, uint64_t>>> want = {
      {"empty", {{kEmptyFileChunk, 0}}},
      {"exact", {{0, kChunkSize}}},
      {"one_more", {{0, kChunkSize}, {1, 1}}},
      {"small", {{0, 1}}},
      {"three", {{0, kChunkSize}, {1, kChunkSize}, {2, 5}}},
  };
  ASSERT_EQ(stored.size(), want.size());
  for (const auto& [path, chunks] : want) {
    SCOPED_TRACE(path);
    std::vector<std::pair<int64_t, uint64_t>> got;
    for (const auto& [k, ch] : stored.at(path)) got.emplace_back(k, ch.len);
    EXPECT_EQ(got, chunks);
  }
  // Chunks 1..2 of "three" are its bytes from 512 KiB on.
  const Bytes whole = pattern(2 * kChunkSize + 5, 5);
  // Both ends of the range are inclusive: 1 to 2 gives two chunks, the last one 5 bytes long.
  auto r = read_chunk_range(f.pager(), root, "three", 1, 2);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE(std::ranges::equal((*r)[0].span(), whole.span().subspan(kChunkSize, kChunkSize)));
  EXPECT_TRUE(std::ranges::equal((*r)[1].span(), whole.span().subspan(2 * kChunkSize)));
  f.exec("COMMIT");
}

TEST(FtsStorage, RangeReadErrors) {
  FtsDirDb f;
  f.begin_write();
  const int64_t root = f.create_storage();
  auto c = key_cursor(f, root);
  // Two chunks, 0 and 1, so asking for chunk 2 runs one past the end.
  put_file(*c, "b", pattern(kChunkSize + 10));
  struct Case {
    std::string path;
    int64_t first, last;
    FtsErrorKind kind;
    std::string message;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.path);
      auto r = read_chunk_range(f.pager(), root, k.path, k.first, k.last);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, k.kind);
      EXPECT_EQ(r.error().message, k.message);
    }
  };
  // The B-tree ends after "b": running past its chunks exhausts the cursor;
  // a later path finds no key at all; an earlier one lands on "b".
  check({{"b", 0, 2, FtsErrorKind::NotFound, "chunk b:2 not found (cursor exhausted)"},
         {"zz", 0, 0, FtsErrorKind::NotFound, "chunk zz:0 not found"},
         {"a", 0, 0, FtsErrorKind::NotFound, "wrong chunk: expected a:0, got b:0"}});
  // With "c" stored behind it, the same overrun of "b" now meets another file's key instead of the
  // end of the tree, and the message changes with it.
  put_file(*c, "c", pattern(3));
  check({{"b", 1, 2, FtsErrorKind::NotFound, "wrong chunk: expected b:2, got c:0"},
         {"bb", 0, 0, FtsErrorKind::NotFound, "wrong chunk: expected bb:0, got c:0"}});
  // An entry of the wrong shape: text where the chunk number belongs.
  const uint8_t one = 1;
  // In key order text sorts after integers, so a search for ("d", 0) lands on this entry, the
  // first one not below it, and has to reject its shape.
  const std::array<quarn_core::ValueRef, 3> bad{quarn_core::ValueRef::text("d"), quarn_core::ValueRef::text("zero"),
                                                quarn_core::ValueRef::blob({&one, 1})};
  auto rec = quarn_core::ImmutableRecord::from_value_refs(bad);
  ASSERT_TRUE(rec);
  auto io = f.pager()->io();
  // The seek puts the cursor where the new key belongs; the insert then works from that position.
  ASSERT_TRUE(quarn_core::io::block_on(*io, [&] { return c->seek_values(bad, quarn_core::SeekOp::ge(true)); }));
  ASSERT_TRUE(quarn_core::io::block_on(*io, [&] { return c->insert(quarn_core::storage::BTreeKey::index(*rec)); }));
  check({{"d", 0, 0, FtsErrorKind::Corrupt, "malformed chunk record"}});
  // The malformed entry goes with the transaction and is not committed.
  f.exec("ROLLBACK");
}

TEST(FtsStorage, ReplaceAndRemoveTouchOnlyTheirPath) {
  FtsDirDb f;
  f.begin_write();
  const int64_t root = f.create_storage();
  auto c = key_cursor(f, root);
  // Neighbours in key order on both sides, one of them a prefix extension.
  put_file(*c, "seg", pattern(3 * kChunkSize));
  put_file(*c, "sef", pattern(2));
  put_file(*c, "seg.x", pattern(kChunkSize + 1));
  // Three chunks become one. If the old chunks 1 and 2 stayed, the count below would be 3. "seg.x"
  // starts with "seg", so matching by prefix instead of by the whole path would take its two
  // entries as well.
  put_file(*c, "seg", pattern(100, 9));
  StoredFiles s = scan(f, root);
  // Checked before the lookups with [], which would add an empty entry for an absent path.
  ASSERT_EQ(s.size(), 3u);
  ASSERT_EQ(s["seg"].size(), 1u);
  EXPECT_EQ(s["seg"][0].len, 100u);
  EXPECT_EQ(s["seg.x"].size(), 2u);
  EXPECT_EQ(s["sef"].size(), 1u);
  // Emptied, the file keeps one marker entry; written again, it loses it.
  put_file(*c, "seg", Bytes());
  s = scan(f, root);
  ASSERT_EQ(s["seg"].size(), 1u);
  EXPECT_TRUE(s["seg"].contains(kEmptyFileChunk));
  put_file(*c, "seg", pattern(5));
  s = scan(f, root);
  ASSERT_EQ(s["seg"].size(), 1u);
  EXPECT_TRUE(s["seg"].contains(0));
  ASSERT_TRUE(remove_file_entries(*c, "seg"));
  // Removing a path that has no entries is a success, not an error.
  ASSERT_TRUE(remove_file_entries(*c, "nothing"));
  s = scan(f, root);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_FALSE(s.contains("seg"));
  EXPECT_EQ(s["seg.x"].size(), 2u);
  f.exec("COMMIT");
  c.reset();
  // The chunks' overflow pages went back to the free list.
  f.close();
  EXPECT_EQ(method_storage_integrity(f.path), "ok");
}

}  // namespace
}  // namespace quarn_test
