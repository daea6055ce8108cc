// A view's state table, made by sqlite3 as CREATE MATERIALIZED VIEW makes
// it: rows written through WriteRow and read back by sqlite3 as ordinary
// rows, index included (integrity_check compares the two); a join's stored
// rows read group by group; an aggregate's stored state read by rowid.
#include <gtest/gtest.h>

#include "../delayed_read_io.h"
#include "../storage/btree_write_test_harness.h"
#include "quarn_core/incremental/hash128.h"
#include "quarn_core/incremental/join_row_reader.h"
#include "quarn_core/incremental/operator_state.h"
#include "quarn_core/incremental/read_record.h"
#include "quarn_core/incremental/write_row.h"

namespace btree_write_test {
namespace {

namespace inc = quarn_core::incremental;

// Writes a state table with one engine and reads it back with another, so that both must agree on
// rows, index and weights. sqlite3 creates the file; the fixture then opens a transaction with one
// cursor on the table and one on its automatic index, and write() sends rows through both. A test
// goes on to let sqlite3 list the result or reads through the cursors itself. Where a session is
// ended by hand the order is the same: cursors first, then commit or rollback, then close, then
// the Db.
constexpr const char* kState = "__quarn_internal_dbsp_state_v1_v";

class StateTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "v.db";
    ASSERT_EQ(sqlite(path, fmt::format("PRAGMA journal_mode=WAL; CREATE TABLE {} (operator_id INTEGER NOT NULL, "
                                       "zset_id BLOB NOT NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER "
                                       "NOT NULL, PRIMARY KEY (operator_id, zset_id, element_id));",
                                       kState)),
              "wal");
    open();
  }
  // With `delayed`, every page read stays pending once and a page cache of
  // a few pages makes reads frequent.
  void open(std::shared_ptr<quarn_test::DelayedReadIO> delayed = nullptr) {
    // Root pages are looked up by name on each open. The index has no name of its own in the
    // CREATE TABLE, so SQLite's naming for automatic indexes, sqlite_autoindex_ plus the table
    // name plus _1, is spelled out below.
    auto r = roots(path);
    db = delayed ? std::make_unique<Db>(path, 4096, IOContext{}, 16, delayed) : std::make_unique<Db>(path);
    db->begin();
    table = *BTreeCursor::new_(db->pager, r.at(kState));
    index = *BTreeCursor::new_index(db->pager, r.at(std::string("sqlite_autoindex_") + kState + "_1"),
                                    inc::dbsp_state_index_info());
  }
  // Writes (op, z, e) with `value` and `weight`.
  Result<void> write(int64_t op, const std::string& z, const std::string& e, Value value, int64_t weight) {
    // Ids are built from the string's full length, so ids with zero bytes in them, such as hashes,
    // arrive whole.
    auto blob = [](const std::string& s) { return Value::blob(std::vector<uint8_t>(s.begin(), s.end())); };
    const std::vector<Value> key = {Value::integer(op), blob(z), blob(e)};
    // The record holds the three key columns and then the value, in table order. The weight, the
    // fifth column, is handed over separately because what gets stored may be a sum with the
    // weight already there.
    std::vector<Value> rec = key;
    rec.push_back(std::move(value));
    // The WriteRow is declared outside the lambda, so its progress survives when the lambda is
    // called again after a pending read. Made inside, it would start over on each call.
    inc::WriteRow w;
    auto r = run(*db->io, [&] { return w.write_row({table.get(), index.get()}, key, rec, weight); });
    if (!r) return std::unexpected(r.error());
    EXPECT_EQ(w.state(), inc::WriteRow::State::Done);
    return {};
  }
  // Commits, closes, and gives sqlite3's rows and its integrity check.
  std::string finish() {
    // Both cursors are dropped before the commit and the Db is closed before sqlite3 runs, so the
    // listing comes from what was committed to the file.
    table.reset();
    index.reset();
    EXPECT_TRUE(db->commit());
    db->close();
    db.reset();
    return sqlite(path, fmt::format("SELECT rowid, operator_id, CAST(zset_id AS TEXT), CAST(element_id AS TEXT), "
                                    "quote(value), weight FROM {} ORDER BY rowid; PRAGMA integrity_check;",
                                    kState));
  }

  // Members are destroyed in reverse order: cursors, then the Db, then the temporary directory.
  // Tests that end with the transaction still open, such as JoinRowsReadGroupByGroup, are taken
  // down this way, so keep the order when adding a member.
  TempDir dir;
  fs::path path;
  std::unique_ptr<Db> db;
  std::unique_ptr<BTreeCursor> table;
  std::unique_ptr<BTreeCursor> index;
};

TEST_F(StateTableTest, WeightsAddUpAndRowsGoAtOne) {
  ASSERT_TRUE(write(196608, "g", "a", Value::text("v1"), 1));
  ASSERT_TRUE(write(196608, "g", "a", Value::text("v2"), 1));  // same key: one row, weight 2, new value
  ASSERT_TRUE(write(196612, "g", "a", Value::null(), 1));      // another store: another row
  ASSERT_TRUE(write(196608, "h", "b", Value::integer(7), -1));  // a new key keeps whatever weight it is given
  // Three rows from four writes: the second write reused rowid 1 and raised its weight to 1 + 1 =
  // 2, so the next new key got rowid 2.
  EXPECT_EQ(finish(), "1|196608|g|a|'v2'|2\n2|196612|g|a|NULL|1\n3|196608|h|b|7|-1\nok");
}

TEST_F(StateTableTest, RowsBelowOneGoWithTheirIndexEntry) {
  ASSERT_TRUE(write(1, "g", "a", Value::null(), 1));
  ASSERT_TRUE(write(1, "g", "a", Value::null(), 1));
  ASSERT_TRUE(write(1, "g", "b", Value::null(), 2));
  ASSERT_TRUE(write(1, "g", "c", Value::null(), 1));
  ASSERT_TRUE(write(1, "g", "a", Value::null(), -2));  // 2 - 2: gone
  ASSERT_TRUE(write(1, "g", "b", Value::null(), -3));  // 2 - 3 < 1: gone
  ASSERT_TRUE(write(1, "g", "c", Value::null(), -1));
  ASSERT_TRUE(write(1, "g", "d", Value::null(), 1));  // an empty table starts at 1 again
  // The single row shows that a, b and c left the table, and the "ok" that no index entries stayed
  // behind for them, since integrity_check compares the number of entries with the number of rows.
  EXPECT_EQ(finish(), "1|1|g|d|NULL|1\nok");
}

// Round one inserts 400 keys with rowids 1 to 400; round two must find each again and bring its
// weight to 2, or the count would double.
TEST_F(StateTableTest, ManyRowsSplitPagesAndStayIndexed) {
  // Enough rows for both trees to grow interior pages: found again through
  // interior index cells too.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 400; ++i) {
      // Element ids are hashes, so index entries land in scattered places while the table grows at
      // its end by rowid. The two trees therefore split differently.
      const inc::Hash128 h = inc::Hash128::hash_values(std::vector<Value>{Value::integer(i)});
      const std::string e(h.uuid.begin(), h.uuid.end());
      ASSERT_TRUE(write(1 << 16, std::string(16, '\0'), e, Value::blob(std::vector<uint8_t>(40, 1)), 1));
    }
  }
  // Even numbers drop to 2 - 2 = 0 and are removed. Number i has rowid i + 1, so the 200 odd ones
  // that stay run from rowid 2 to rowid 400, all at weight 2.
  for (int i = 0; i < 400; i += 2) {
    const inc::Hash128 h = inc::Hash128::hash_values(std::vector<Value>{Value::integer(i)});
    ASSERT_TRUE(write(1 << 16, std::string(16, '\0'), std::string(h.uuid.begin(), h.uuid.end()), Value::null(), -2));
  }
  table.reset();
  index.reset();
  ASSERT_TRUE(db->commit());
  db->close();
  db.reset();
  EXPECT_EQ(sqlite(path, fmt::format("SELECT count(*), min(weight), max(weight), min(rowid), max(rowid) FROM {}; "
                                     "PRAGMA integrity_check;",
                                     kState)),
            "200|2|2|2|400\nok");
}

TEST_F(StateTableTest, ResumesAfterEveryPendingRead) {
  // SetUp has already opened the file with plain reads, so that session is ended before the same
  // file is opened again through the delaying IO.
  table.reset();
  index.reset();
  db->rollback();
  db->close();
  db.reset();
  auto delayed = std::make_shared<quarn_test::DelayedReadIO>(io::UnixIO::new_());
  open(delayed);
  auto element = [](int i) {
    const inc::Hash128 h = inc::Hash128::hash_values(std::vector<Value>{Value::integer(i)});
    return std::string(h.uuid.begin(), h.uuid.end());
  };
  // The 300 keys split by remainder of 3. Remainder 0 is written again with NULL and reaches
  // weight 2, remainder 1 falls to 0 and is removed, remainder 2 keeps weight 1 and its blob. That
  // leaves 200 rows with weights 100 * 2 + 100 * 1 = 300, and count(value), which skips NULL,
  // gives 100.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write(7, "g", element(i), Value::blob(std::vector<uint8_t>(60, 2)), 1));
  for (int i = 0; i < 300; i += 3) ASSERT_TRUE(write(7, "g", element(i), Value::null(), 1));
  for (int i = 1; i < 300; i += 3) ASSERT_TRUE(write(7, "g", element(i), Value::null(), -1));
  // Without this check the test would also pass if no read had been delayed and the resuming paths
  // had not run.
  EXPECT_GT(delayed->delayed(), 0u);
  table.reset();
  index.reset();
  ASSERT_TRUE(db->commit());
  db->close();
  db.reset();
  EXPECT_EQ(sqlite(path, fmt::format("SELECT count(*), sum(weight), count(value) FROM {}; PRAGMA integrity_check;",
                                     kState)),
            "200|300|100\nok");
}

TEST_F(StateTableTest, DamagedWeightsAreErrors) {
  table.reset();
  index.reset();
  db->rollback();
  db->close();
  db.reset();
  // INTEGER affinity turns a value into an integer only when nothing is lost, so 1.5 stays real
  // and 'heavy' stays text. The typeof output confirms that the bad weights really are in the
  // file.
  ASSERT_EQ(sqlite(path, fmt::format("INSERT INTO {0} VALUES (1, x'01', x'02', NULL, 1.5), (1, x'01', x'03', NULL, "
                                     "'heavy'); SELECT typeof(weight) FROM {0} ORDER BY rowid;",
                                     kState)),
            "real\ntext");
  open();
  // The ids match the first damaged row, so the write finds an existing key and has to read its
  // weight to add to it. An unknown key would be inserted without that read.
  auto real = write(1, "\x01", "\x02", Value::null(), 1);
  ASSERT_FALSE(real.has_value());
  EXPECT_EQ(real.error().text(), "Invalid weight value in storage");
  auto text = write(1, "\x01", "\x03", Value::null(), 1);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "Invalid weight value in storage");
}

inc::Hash128 hash_of(int i) { return inc::Hash128::hash_values(std::vector<Value>{Value::integer(i)}); }
std::string bytes(const inc::Hash128& h) { return std::string(h.uuid.begin(), h.uuid.end()); }

TEST_F(StateTableTest, JoinRowsReadGroupByGroup) {
  // Group keys are hashes of the join value alone, the first column of the rows below, whereas
  // element ids are hashes of the whole row.
  const inc::Hash128 k1 = hash_of(1);
  const inc::Hash128 k2 = hash_of(2);
  // Left rows under two keys, and one right row under k1.
  std::vector<inc::HashableRow> rows;
  // Odd i gives join value 1 and even i gives 2, so rowids 2 and 4 belong to k1 and rowids 1, 3
  // and 5 to k2. The weight equals the rowid, which lets the results below show that each row came
  // back with its own weight.
  for (int i = 0; i < 5; ++i) rows.emplace_back(i + 1, std::vector<Value>{Value::integer(i % 2 ? 1 : 2), Value::integer(i)});
  for (const auto& r : rows) {
    const inc::Hash128& key = r.values()[0].as_integer() == 1 ? k1 : k2;
    ASSERT_TRUE(write(inc::join_left_store(3), bytes(key), bytes(r.cached_hash()),
                      Value::blob(*inc::serialize_hashable_row(r)), r.rowid()));
  }
  const inc::HashableRow right(9, {Value::integer(1), Value::text("r")});
  ASSERT_TRUE(write(inc::join_right_store(3), bytes(k1), bytes(right.cached_hash()),
                    Value::blob(*inc::serialize_hashable_row(right)), 1));

  // Collects one group by asking for the next row after the last element seen. The first call
  // passes no element, and an empty answer ends the loop, as does an error once it is recorded.
  // Each step uses a new reader, so the position is carried by `last` alone.
  auto group = [&](int64_t store, const inc::Hash128& key) {
    std::vector<std::pair<int64_t, int64_t>> out;  // (rowid, weight)
    std::optional<inc::Hash128> last;
    for (;;) {
      inc::JoinRowReader reader;
      auto r = run(*db->io, [&] { return reader.read_next_join_row(store, key, last, {table.get(), index.get()}); });
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      if (!r || !r->value()) break;
      const auto& got = *r->value();
      // The row was stored under its own hash, so the row decoded from the blob must hash to the
      // id it was found by.
      EXPECT_EQ(got.element, got.row.cached_hash());
      if (last) {
        EXPECT_LT(*last, got.element) << "element order";
      }
      out.emplace_back(got.row.rowid(), got.weight);
      last = got.element;
    }
    // Rows arrive in hash order, which says nothing about rowids; sorting makes the expected lists
    // readable.
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(group(inc::join_left_store(3), k1), (V{{2, 2}, {4, 4}}));
  EXPECT_EQ(group(inc::join_left_store(3), k2), (V{{1, 1}, {3, 3}, {5, 5}}));
  EXPECT_EQ(group(inc::join_right_store(3), k1), (V{{9, 1}}));
  // The last two reads find nothing although k1 and k2 have rows elsewhere: a group must end at
  // its own key and its own store.
  EXPECT_EQ(group(inc::join_right_store(3), k2), V{});
  EXPECT_EQ(group(inc::join_left_store(4), k1), V{});
}

TEST_F(StateTableTest, DamagedJoinIdsAreErrors) {
  table.reset();
  index.reset();
  db->rollback();
  db->close();
  db.reset();
  // An empty key id (sorts first) with a short element id, and a short key
  // id (sorts after every 16-byte id starting below 0xff).
  const inc::Hash128 zero{};
  // The two damaged rows have different operator ids, so neither read can run into the other's
  // damage.
  ASSERT_EQ(sqlite(path, fmt::format("INSERT INTO {} VALUES (65536, zeroblob(16), x'01', x'0201', 1), "
                                     "(131072, x'ff', zeroblob(16), x'0201', 1);",
                                     kState)),
            "");
  open();
  auto read = [&](int64_t store) {
    inc::JoinRowReader reader;
    return run(*db->io, [&] { return reader.read_next_join_row(store, zero, std::nullopt, {table.get(), index.get()}); });
  };
  auto element = read(65536);
  ASSERT_FALSE(element.has_value());
  EXPECT_EQ(element.error().text(), "Invalid element_hash blob");
  // No row has the key asked for, so the search comes to rest on the row with the one-byte id.
  // That id cannot be taken as a hash to compare, and the result is an error instead of an empty
  // group.
  auto key = read(131072);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(), "Invalid zset_hash blob");
}

TEST_F(StateTableTest, AggregateStateReadByRowid) {
  ASSERT_TRUE(write(1, "g", "a", Value::null(), 1));
  ASSERT_TRUE(write(1, "g", "b", Value::blob(std::vector<uint8_t>{1, 2}), 1));
  ASSERT_TRUE(write(1, "g", "c", Value::text("state?"), 1));
  // The caller owns the ReadRecord, so its state outlives the call and can be asked again
  // afterwards. Rowids follow the order of the writes above: 1 is NULL, 2 a blob, 3 text.
  auto read = [&](inc::ReadRecord& r, int64_t rowid) {
    return run(*db->io, [&] { return r.read_record(quarn_core::SeekKey::table_rowid(rowid), *table); });
  };
  inc::ReadRecord empty;
  auto e = read(empty, 1);
  ASSERT_TRUE(e.has_value());
  // A stored NULL is a present value that is null, unlike rowid 99 below, where no value comes
  // back.
  ASSERT_TRUE(e->value().has_value());
  EXPECT_TRUE(e->value()->is_null());
  inc::ReadRecord blob;
  auto b = read(blob, 2);
  ASSERT_TRUE(b && b->value());
  EXPECT_EQ(*b->value(), Value::blob(std::vector<uint8_t>{1, 2}));
  // Done gives the same again without the cursor.
  table.reset();
  auto again = blob.read_record(quarn_core::SeekKey::table_rowid(2), *index);
  ASSERT_TRUE(again && again->value());
  EXPECT_EQ(*again->value(), Value::blob(std::vector<uint8_t>{1, 2}));
  // The later reads need a table cursor again, since the old one was dropped to show that a
  // finished read does not use it.
  table = *BTreeCursor::new_(db->pager, roots(path).at(kState));
  inc::ReadRecord missing;
  auto m = read(missing, 99);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->value().has_value());
  inc::ReadRecord text;
  auto t = read(text, 3);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().is(quarn_core::TolveError::Kind::ParseError));
  EXPECT_EQ(t.error().text(), "Value in aggregator not blob or null");
}

}  // namespace
}  // namespace btree_write_test
