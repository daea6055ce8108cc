// The log record a commit writes: the order of its operations, what the
// transaction made and unmade, updates, the header, portable changes; and
// the independent reader's view of logs written through commits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/quarn_core/mvcc/commit_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/temp_dir.h"
#include "tests/test_paths.h"

namespace mvcc_commit_test {
namespace {

using persistent_storage::LogOpTag;
using persistent_storage::ParsedOp;

// The part of a parsed operation the tests compare as a whole. Payloads such as the record or the
// primary key are left out, so a test that cares about them reads them from the operation itself.
struct OpView {
  LogOpTag tag;
  int64_t table_id;
  int64_t rowid;
  // Memberwise equality lets one EXPECT_EQ on two vectors check the count, the order and the
  // identity of all operations at once.
  friend bool operator==(const OpView&, const OpView&) = default;
};

// Flattens each operation in log order. Fields that a kind of operation lacks become 0.
std::vector<OpView> views(const std::vector<ParsedOp>& ops) {
  std::vector<OpView> out;
  for (const auto& op : ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          // Only the two table-row kinds yield a rowid. A header update has neither table nor
          // rowid, and whatever reaches the last branch keeps its table id alone, so two such
          // operations on one table look equal here.
          if constexpr (std::is_same_v<T, ParsedOp::UpsertTableRow> || std::is_same_v<T, ParsedOp::DeleteTableRow>)
            out.push_back({op.tag(), o.table_id, o.rowid});
          else if constexpr (std::is_same_v<T, ParsedOp::UpdateHeader>)
            out.push_back({op.tag(), 0, 0});
          else
            out.push_back({op.tag(), o.table_id, 0});
        },
        op.op);
  }
  return out;
}

constexpr auto kUp = LogOpTag::UpsertTableRow;
constexpr auto kDel = LogOpTag::DeleteTableRow;

// One commit's frame (none when it logged nothing).
std::optional<persistent_storage::DecodedFrame> last_frame(const CommitDb& db) {
  // Decodes the whole log and takes its newest frame, so call it right after the commit under
  // test. If that commit logged nothing but an earlier one did, the earlier frame comes back.
  auto img = db.image();
  if (img.frames.empty()) return std::nullopt;
  return img.frames.back();
}

// The schema row (table -1) is inserted between two data rows, yet it must lead the frame. The
// data rows keep their own order, 1 before 2.
TEST(CommitLogRecord, SchemaRowsComeFirstWhateverTheStatementOrder) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  db.insert(tx, schema_row(5, "table", "t", -2));
  db.insert(tx, row_of(-2, 2, {Value::integer(2)}));
  ASSERT_TRUE(db.commit_now(tx));
  const auto f = last_frame(db);
  ASSERT_TRUE(f);
  EXPECT_EQ(views(f->ops), (std::vector<OpView>{{kUp, -1, 5}, {kUp, -2, 1}, {kUp, -2, 2}}));
}

// An update is a remove followed by an insert. Values 1 to 3 are both made and ended by this
// transaction, so they cancel out; only the version holding 4 survives, and no delete is logged
// because no row existed before.
TEST(CommitLogRecord, ThreeUpdatesOfANewRowGiveOneUpsertWithTheLastRecord) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  for (int v = 2; v <= 4; ++v) {
    db.remove(tx, -2, 1);
    db.insert(tx, row_of(-2, 1, {Value::integer(v)}));
  }
  ASSERT_TRUE(db.commit_now(tx));
  const auto f = last_frame(db);
  ASSERT_TRUE(f);
  ASSERT_EQ(views(f->ops), (std::vector<OpView>{{kUp, -2, 1}}));
  // The views ignore the record, so the surviving value is checked separately.
  EXPECT_EQ(std::get<ParsedOp::UpsertTableRow>(f->ops[0].op).record, record_of({Value::integer(4)}));
}

// Unlike a row made in the same transaction, the version removed here was committed earlier, so
// its deletion has to be logged, and before the upsert of the same rowid.
TEST(CommitLogRecord, UpdateOfAnOlderRowIsADeleteThenAnUpsert) {
  CommitDb db;
  const uint64_t first = db.begin_bound();
  db.insert(first, row_of(-2, 9, {Value::integer(1)}));
  ASSERT_TRUE(db.commit_now(first));
  const uint64_t tx = db.begin_bound();
  db.remove(tx, -2, 9);
  db.insert(tx, row_of(-2, 9, {Value::integer(2)}));
  ASSERT_TRUE(db.commit_now(tx));
  const auto f = last_frame(db);
  ASSERT_TRUE(f);
  EXPECT_EQ(views(f->ops), (std::vector<OpView>{{kDel, -2, 9}, {kUp, -2, 9}}));
  // The operations' bytes as the file holds them, which logs written before
  // must keep meaning: the delete (tag 1, no flags, table -2, rowid 9), the
  // upsert (tag 0, table -2, rowid 9 and the record of 2).
  const auto bytes = db.log_bytes();
  const auto img = db.image();
  ASSERT_EQ(img.frames.size(), 2u);
  // The range starts after the log header, the whole first frame and the second frame's header,
  // and ends before the second frame's trailer, which leaves just the operations.
  const size_t at = persistent_storage::kLogHeaderSize + img.frames[0].size + persistent_storage::kFrameHeaderSize;
  const size_t end = persistent_storage::kLogHeaderSize + img.frames[0].size + img.frames[1].size -
                     persistent_storage::kFrameTrailerSize;
  // Guards the iterators built below, which must not run past the end of the buffer.
  ASSERT_LE(end, bytes.size());
  // Raw bytes are compared because a writer and parser changed together would still agree with
  // each other.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(end)),
            (std::vector<uint8_t>{1, 0, 0xfe, 0xff, 0xff, 0xff, 1, 9, 0, 0, 0xfe, 0xff, 0xff, 0xff, 4, 9, 2, 1, 2}));
}

// Changes that cancel out leave no frame, and the commit still ends.
TEST(CommitLogRecord, NothingLeftToLogWritesNoFrame) {
  struct Case {
    const char* name;
    // Runs inside an open transaction and must leave the commit to the loop below.
    std::function<void(CommitDb&, uint64_t)> work;
  };
  const std::vector<Case> cases = {
      {"row inserted and deleted",
       [](CommitDb& db, uint64_t tx) {
         db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
         db.remove(tx, -2, 1);
       }},
      {"table created, filled and dropped",
       [](CommitDb& db, uint64_t tx) {
         db.insert(tx, schema_row(3, "table", "gone", -7));
         db.insert(tx, row_of(-7, 1, {Value::integer(1)}));
         // Only the schema row is removed. The row in table -7 is still live in the transaction,
         // but must not be logged since its table is gone.
         db.remove(tx, -1, 3);
       }},
  };
  for (const auto& c : cases) {
    // A fresh database for each case, so the write count and the log start out empty.
    CommitDb db;
    const uint64_t tx = db.begin_bound();
    c.work(db, tx);
    ASSERT_TRUE(db.commit_now(tx)) << c.name;
    // No write and an empty log: not even a log header is produced. The transaction must still
    // leave the store's map, and the commit lock must be free for the next committer.
    EXPECT_EQ(db.probe->writes, 0) << c.name;
    EXPECT_TRUE(db.log_bytes().empty()) << c.name;
    EXPECT_FALSE(db.store->txs.get(tx)) << c.name;
    EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free()) << c.name;
  }
}

// Row 2 is new in the dropping transaction and vanishes without a trace, while row 1 was committed
// before and gets a delete. The schema deletion comes first in the frame although it was issued
// last.
TEST(CommitLogRecord, DroppingATableLogsDeletionsOfItsOlderRowsOnly) {
  CommitDb db;
  const uint64_t setup = db.begin_bound();
  db.insert(setup, schema_row(6, "table", "u", -4));
  db.insert(setup, row_of(-4, 1, {Value::integer(1)}));
  ASSERT_TRUE(db.commit_now(setup));
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-4, 2, {Value::integer(2)}));
  db.remove(tx, -4, 1);
  db.remove(tx, -1, 6);
  ASSERT_TRUE(db.commit_now(tx));
  const auto f = last_frame(db);
  ASSERT_TRUE(f);
  EXPECT_EQ(views(f->ops), (std::vector<OpView>{{kDel, -1, 6}, {kDel, -4, 1}}));
}

// More than one step's worth of entries: every row in write-set order after
// the schema rows, whichever step examined it.
TEST(CommitLogRecord, RecordBuiltOverSeveralStepsKeepsTheOrder) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  std::vector<OpView> want{{kUp, -1, 2}};
  // Rowids descend so that insertion order differs from rowid order; a record sorted by rowid
  // would fail.
  for (int64_t i = 3000; i >= 1; --i) {
    db.insert(tx, row_of(-2, i, {Value::integer(i)}));
    want.push_back({kUp, -2, i});
    // The schema row arrives after 1501 data rows, yet is expected at the very front.
    if (i == 1500) db.insert(tx, schema_row(2, "table", "t", -2));
  }
  ASSERT_TRUE(db.commit_now(tx));
  const auto f = last_frame(db);
  ASSERT_TRUE(f);
  EXPECT_EQ(views(f->ops), want);
}

TEST(CommitLogRecord, PortableDeletesCarryTheirPrimaryKey) {
  CommitDb db;
  db.host->portable = true;
  db.host->names = {{-2, "pk2"}, {-3, "nopk"}};
  // Key columns a and b are the second and third of x, a, b, so deleting the row (10, A, 30) must
  // carry the record (A, 30). The other table names no key columns.
  db.host->tables["pk2"] = {{"x", "a", "b"}, {"a", "b"}, std::nullopt};
  db.host->tables["nopk"] = {{"id", "v"}, {}, 0};
  // The rows are committed first because a delete of a row made in the same transaction would
  // cancel out and log nothing.
  const uint64_t setup = db.begin_bound();
  db.insert(setup, row_of(-2, 1, {Value::integer(10), Value::text("A"), Value::integer(30)}));
  db.insert(setup, row_of(-3, 4, {Value::null(), Value::integer(5)}));
  ASSERT_TRUE(db.commit_now(setup));
  const uint64_t tx = db.begin_bound();
  db.remove(tx, -2, 1);
  db.remove(tx, -3, 4);
  ASSERT_TRUE(db.commit_now(tx));
  const auto f = last_frame(db);
  ASSERT_TRUE(f);
  ASSERT_EQ(views(f->ops), (std::vector<OpView>{{kDel, -2, 1}, {kDel, -3, 4}}));
  EXPECT_EQ(std::get<ParsedOp::DeleteTableRow>(f->ops[0].op).pk_record,
            record_of({Value::text("A"), Value::integer(30)}));
  EXPECT_TRUE(std::get<ParsedOp::DeleteTableRow>(f->ops[1].op).pk_record.empty());
}

// The described key column b is not among the table's columns. The setup commit succeeds with that
// same description, since it only inserts; the delete needs the key value and makes the commit
// return the error.
TEST(CommitLogRecord, PortableKeyColumnMissingFromTheTableIsAnError) {
  CommitDb db;
  db.host->portable = true;
  db.host->names = {{-2, "t"}};
  db.host->tables["t"] = {{"a"}, {"b"}, std::nullopt};
  const uint64_t setup = db.begin_bound();
  db.insert(setup, row_of(-2, 1, {Value::integer(1)}));
  ASSERT_TRUE(db.commit_now(setup));
  const uint64_t tx = db.begin_bound();
  db.remove(tx, -2, 1);
  auto r = db.commit_now(tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: primary key column b not found for table t");
}

// The metadata is listed with b before a, but the strings must be numbered with a first.
TEST(CommitLogRecord, PortableMetadataIsInternedInKeyOrder) {
  CommitDb db;
  db.host->portable = true;
  db.host->meta = {{"b", "2"}, {"a", "1"}};
  db.host->names = {{-2, "t"}};
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  ASSERT_TRUE(db.commit_now(tx));
  const auto bytes = db.log_bytes();
  // The independent reader decodes the portable payload.
  quarn_test::TempDir dir;
  const std::string path = dir / "p.db-log";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  const std::string script = std::string(quarn_test_paths::source_dir()) + "/tests/quarn_core/mvcc";
  // Standard error is merged into the output, so a failure to start shows up in the text searched
  // below. The object maps are sorted to make the printed order fixed.
  const std::string cmd = "python3 -c \"import sys; sys.path.insert(0, '" + script +
                          "'); import logical_log_reader as r; f = r.read_log(open('" + path +
                          "','rb').read())['frames'][0]['portable']; print(f['strings'], f['metadata'], "
                          "sorted(f['object_maps']))\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The output is read to its end first; closing then waits for the process and gives its exit
  // status.
  const int status = pclose(p);
  // The independent log reader is this test's oracle: missing, it fails in CI.
  if (status != 0 && out.find("No such file") != std::string::npos &&
      !quarn_test::oracle_present(false, "python3 (the logical log's reader)"))
    GTEST_SKIP();
  // Strings are numbered from 0 in order of appearance: (0, 1) is a with 1, (2, 3) is b with 2,
  // and table -2 points to 4, its name t.
  EXPECT_EQ(out, "['a', '1', 'b', '2', 't'] [(0, 1), (2, 3)] [(-2, 4)]\n");
}

}  // namespace
}  // namespace mvcc_commit_test
