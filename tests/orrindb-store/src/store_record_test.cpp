// The store record: options, the wall clock and the hybrid logical clock,
// cached statements and the reading of blob values.
#include <fmt/format.h>

#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using orrindb_store::now_ms;

TEST(StoreOptions, DefaultsAreTheTenRelationsTextOnNoKeyTelemetryOff) {
  const auto o = OrrinDbOptions::defaults();
  // Compared as a whole set, so adding or dropping a default relation fails here, while the order
  // of listing does not matter.
  EXPECT_EQ(o.entity_relations,
            (std::set<std::string>{"mg:delegates_to", "mg:owned_by", "mg:assigned_to", "mg:depends_on",
                                   "mg:handed_off_to", "mg:capable_of", "delegates_to", "reports_to", "part_of",
                                   "knows"}));
  EXPECT_TRUE(o.text_index);
  EXPECT_FALSE(o.encryption_key);
  EXPECT_EQ(o.telemetry, TelemetryMode::Off);
}

TEST(StoreClock, NowMsTruncatesAndIsZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  // 1500.999 ms is cut to 1500, not rounded up to 1501.
  EXPECT_EQ(now_ms(system_clock::time_point(1500ms + 999us)), 1500);
  EXPECT_EQ(now_ms(system_clock::time_point(0ms)), 0);
  EXPECT_EQ(now_ms(system_clock::time_point(-1ms)), 0);
  EXPECT_EQ(now_ms(system_clock::time_point(-1h)), 0);
}

TEST(StoreClock, HybridClockStrictlyIncreasesWhateverTheWallClockDoes) {
  TempDir dir;
  ManualClock clock;
  // The store's clock function shares the counter with `clock`, so each later `set` moves the time
  // the open store sees.
  auto s = open_store(dir / "m.db", {}, {.io = nullptr, .clock = clock.fn()});
  ASSERT_TRUE(s);
  const int64_t t = 1'700'000'000'000;
  clock.set(t);
  // A clock value is the milliseconds shifted left by 16 bits, which leaves the low bits to count
  // steps within one millisecond.
  const int64_t c = t << 16;
  EXPECT_EQ(s->next_hlc(), c);
  EXPECT_EQ(s->next_hlc(), c + 1);  // same millisecond
  clock.set(t - 3'600'000);         // an hour back
  // The wall clock now gives less than the last value, so the store adds one to that instead of
  // going back.
  EXPECT_EQ(s->next_hlc(), c + 2);
  clock.set(t + 1);
  // One millisecond more is c + 65536, which is above c + 2, so the wall clock takes the lead
  // again.
  EXPECT_EQ(s->next_hlc(), (t + 1) << 16);
  EXPECT_EQ(s->last_hlc(), (t + 1) << 16);
  // A run of three takes three consecutive values.
  EXPECT_EQ(s->reserve_hlc(3), ((t + 1) << 16) + 1);
  // The call returned the first value of the run, and the last value handed out is now the third.
  EXPECT_EQ(s->last_hlc(), ((t + 1) << 16) + 3);
}

TEST(StoreClock, ClockBefore1970GivesZeroThenCounts) {
  TempDir dir;
  ManualClock clock;
  clock.set(-86'400'000);
  auto s = open_store(dir / "m.db", {}, {.io = nullptr, .clock = clock.fn()});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->now_ms(), 0);
  // Time zero shifted is still 0, which is not above the starting value, so the first value handed
  // out is 1.
  EXPECT_EQ(s->next_hlc(), 1);
  EXPECT_EQ(s->next_hlc(), 2);
}

TEST(StoreClock, ReopenContinuesAfterTheLargestLoggedClockEvenInTheFuture) {
  TempDir dir;
  const std::string path = dir / "m.db";
  // An hour ahead of the real clock, so that the values after reopening can only come from the
  // log.
  const int64_t future = (orrindb_store::now_ms() + 3'600'000) << 16;
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->execute("INSERT INTO oplog(op_seq,hlc,op,hash) VALUES (7, ?1, 1, x'00')", std::tuple(future)));
    // Inserted last but lower in both columns: reopening must take the largest values, not those
    // of the newest insert. Next op_seq is then 7 + 1 = 8.
    ASSERT_TRUE(s->execute("INSERT INTO oplog(op_seq,hlc,op,hash) VALUES (3, 5, 1, x'00')"));
  }
  auto s = open_store(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->last_hlc(), future);
  EXPECT_EQ(s->next_op_seq(), 8);
  EXPECT_EQ(s->next_hlc(), future + 1);
}

TEST(StoreStatements, FailedPreparationLeavesTheSlotEmptyAndIsRetried) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  std::optional<quarn::Statement> slot;
  const char* sql = "SELECT x FROM later";
  auto first = orrindb_store::ensure_stmt(s->runtime(), slot, s->conn(), sql);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().to_string().starts_with("STO-E001: storage error: ")) << first.error().to_string();
  EXPECT_NE(first.error().to_string().find("no such table: later"), std::string::npos);
  EXPECT_FALSE(slot);
  ASSERT_TRUE(s->execute("CREATE TABLE later(x)"));
  // Same slot and same SQL: since the failure left the slot empty, the statement is prepared anew
  // and now finds the table.
  auto second = orrindb_store::ensure_stmt(s->runtime(), slot, s->conn(), sql);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(slot);
  // Filled, the slot is handed back as it is.
  auto third = orrindb_store::ensure_stmt(s->runtime(), slot, s->conn(), "SELECT garbage(");
  // This SQL could not be prepared, so success shows that a filled slot ignores the text. A slot
  // must therefore serve one statement only.
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  // The store's own cached statements prepare against its schema.
  for (auto which : {orrindb_store::CachedStmt::RecallSpo, orrindb_store::CachedStmt::RecallSp,
                     orrindb_store::CachedStmt::BlobBySeq, orrindb_store::CachedStmt::Latest}) {
    auto st = s->cached(which);
    ASSERT_TRUE(st) << st.error().to_string();
    auto again = s->cached(which);
    ASSERT_TRUE(again);
    EXPECT_EQ(*st, *again);
  }
}

TEST(StoreValues, BlobValuesOnlyAreBlobs) {
  using quarn::Value;
  // An empty blob is still a value, an optional holding no bytes, and must stay distinct from the
  // empty optional that NULL gives.
  EXPECT_EQ(orrindb_store::v_blob(Value::blob({})), std::vector<uint8_t>{});
  EXPECT_EQ(orrindb_store::v_blob(Value::blob({1, 2})), (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(orrindb_store::v_blob(Value::null()));
  // Text is not converted to its bytes, which is how a damaged blob column can be told from a real
  // one.
  EXPECT_FALSE(orrindb_store::v_blob(Value::text("ab")));
  EXPECT_FALSE(orrindb_store::v_blob(Value::integer(1)));
}

}  // namespace
