// Table ids and root pages, table names by root page, rowid allocators and
// sequence bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/value.h"
#include "tests/quarn_core/mvcc/mvcc_test_util.h"

namespace {
using namespace mvcc_test;
using mvcc::database::TransactionState;

TEST(RootPages, ADroppedBTreeIsFoundOnlyBeforeItsDrop) {
  StoreDb db;
  MvStore& s = *db.store;
  ASSERT_TRUE(s.table_id_to_rootpage.insert(MVTableId{-7}, RootEntry{7, 0, 100, 0, 0}));
  EXPECT_EQ(s.try_get_table_id_from_root_page_at(7, 99), MVTableId{-7});
  EXPECT_EQ(s.try_get_table_id_from_root_page_at(7, 100), std::nullopt);
  // A table created since the drop got the same page; before the drop the
  // older mapping (the smaller valid_until) wins.
  ASSERT_TRUE(s.table_id_to_rootpage.insert(MVTableId{-9}, RootEntry{7, 100, kAllOnes, 0, 0}));
  EXPECT_EQ(s.try_get_table_id_from_root_page_at(7, 99), MVTableId{-7});
  EXPECT_EQ(s.try_get_table_id_from_root_page_at(7, 100), MVTableId{-9});
  EXPECT_EQ(s.get_table_id_from_root_page(7).value_or(MVTableId{}), MVTableId{-9});
  // A negative root page already is a table id.
  EXPECT_EQ(s.try_get_table_id_from_root_page_at(-12, 0), MVTableId{-12});
  EXPECT_EQ(s.get_table_id_from_root_page(1).value_or(MVTableId{}), MVTableId{-1});
  auto unmapped = s.get_table_id_from_root_page(8);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().to_string(), "Internal error: Positive root page is not mapped to a table id: 8");

  EXPECT_EQ(s.current_root_page(MVTableId{-7}), 7u);
  EXPECT_EQ(s.current_root_page(MVTableId{-40}), std::nullopt);
  ASSERT_TRUE(s.insert_table_id_to_rootpage(MVTableId{-40}));
  EXPECT_EQ(s.current_root_page(MVTableId{-40}), std::nullopt);
  EXPECT_EQ(s.table_id_to_rootpage.get(MVTableId{-40})->value(), (RootEntry{std::nullopt, 0, kAllOnes, 0, 0}));
}

// The lookup by page is kept beside the map: every replacement and removal
// must leave no mapping behind that the map itself no longer has.
TEST(RootPages, ReplacedAndRemovedMappingsAreNotFoundByPage) {
  StoreDb db;
  MvStore& s = *db.store;
  auto& map = s.table_id_to_rootpage;
  ASSERT_TRUE(map.insert(MVTableId{-7}, RootEntry{7, 0, kAllOnes, 0, 0}));
  ASSERT_TRUE(map.insert(MVTableId{-3}, RootEntry{std::nullopt, 0, kAllOnes, 0, 0}));
  // -7 dropped at 100 (retired in place), its page reused by -3 from then,
  // which moves on to page 8 and is retired at 300; -5 gets page 9 and is
  // removed; -20 and -30 map page 11 until the same point (the smaller id
  // goes first).
  ASSERT_TRUE(map.insert(MVTableId{-7}, RootEntry{7, 0, 100, 0, 0}));
  ASSERT_TRUE(map.insert(MVTableId{-3}, RootEntry{7, 100, kAllOnes, 0, 0}));
  ASSERT_TRUE(map.insert(MVTableId{-3}, RootEntry{8, 100, 300, 0, 0}));
  ASSERT_TRUE(map.insert(MVTableId{-5}, RootEntry{9, 0, kAllOnes, 0, 0}));
  ASSERT_TRUE(map.remove(MVTableId{-5}));
  ASSERT_TRUE(map.insert(MVTableId{-20}, RootEntry{11, 0, 50, 0, 0}));
  ASSERT_TRUE(map.insert(MVTableId{-30}, RootEntry{11, 0, 50, 0, 0}));
  ASSERT_TRUE(map.insert(MVTableId{-40}, RootEntry{11, 50, kAllOnes, 0, 0}));
  // Page 12 was never retired: the smaller of its two ids, at every ts.
  ASSERT_TRUE(map.insert(MVTableId{-45}, RootEntry{12, 0, kAllOnes, 0, 0}));
  ASSERT_TRUE(map.insert(MVTableId{-50}, RootEntry{12, 20, kAllOnes, 0, 0}));
  struct Case {
    int64_t root;
    uint64_t ts;
    std::optional<MVTableId> id;
    bool every_ts = false;  // the answer holds whatever the ts
  };
  const Case cases[] = {
      {7, 99, MVTableId{-7}},   {7, 100, std::nullopt}, {7, kAllOnes, std::nullopt},
      {8, 0, MVTableId{-3}},    {8, 299, MVTableId{-3}}, {8, 300, std::nullopt},
      {8, kAllOnes, std::nullopt}, {9, 0, std::nullopt},  {11, 49, MVTableId{-30}},
      {11, 50, MVTableId{-40}}, {11, kAllOnes, MVTableId{-40}}, {6, 0, std::nullopt},
      {12, 0, MVTableId{-50}, true}, {12, kAllOnes, MVTableId{-50}, true}, {-12, 5, MVTableId{-12}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.try_get_table_id_from_root_page_at(c.root, c.ts), c.id) << c.root << " at " << c.ts;
    bool every_ts = !c.every_ts;
    EXPECT_EQ(s.try_get_table_id_from_root_page_at(c.root, c.ts, every_ts), c.id) << c.root << " at " << c.ts;
    EXPECT_EQ(every_ts, c.every_ts) << c.root << " at " << c.ts;
  }
  // A kept answer stands only while the count of changes does.
  const uint64_t before = map.changes();
  ASSERT_TRUE(map.remove(MVTableId{-40}));
  EXPECT_NE(map.changes(), before);
  EXPECT_EQ(s.try_get_table_id_from_root_page_at(11, 50), std::nullopt);
  const uint64_t removed = map.changes();
  ASSERT_TRUE(map.insert(MVTableId{-45}, RootEntry{12, 0, 90, 0, 0}));
  EXPECT_NE(map.changes(), removed);
  ASSERT_TRUE(map.remove(MVTableId{-45}));
  ASSERT_TRUE(map.remove(MVTableId{-50}));
  EXPECT_EQ(map.len(), 5u);  // the schema table, -7, -3, -20, -30
}

// The thread's kept answer of entry_of is the map's own at every moment:
// after each change, and for another map that has seen as many changes.
TEST(RootPages, AKeptEntryFollowsEveryChangeOfItsOwnMap) {
  StoreDb a_db;
  StoreDb b_db;
  auto& a = a_db.store->table_id_to_rootpage;
  auto& b = b_db.store->table_id_to_rootpage;
  ASSERT_TRUE(a.insert(MVTableId{-7}, RootEntry{7, 0, kAllOnes, 0, 0}));
  ASSERT_TRUE(b.insert(MVTableId{-7}, RootEntry{9, 0, kAllOnes, 0, 0}));
  ASSERT_EQ(a.changes(), b.changes());
  auto root_of = [](const mvcc::database::RootPageMap& m) -> std::optional<uint64_t> {
    const auto e = m.entry_of(MVTableId{-7});
    return e ? e->root_page : std::nullopt;
  };
  EXPECT_EQ(root_of(a), 7u);
  EXPECT_EQ(root_of(a), 7u);
  EXPECT_EQ(root_of(b), 9u);
  EXPECT_EQ(root_of(a), 7u);
  ASSERT_TRUE(a.insert(MVTableId{-7}, RootEntry{8, 0, kAllOnes, 3, 1}));
  EXPECT_EQ(a.entry_of(MVTableId{-7}), (RootEntry{8, 0, kAllOnes, 3, 1}));
  EXPECT_EQ(a.entry_of(MVTableId{-8}), std::nullopt);
  ASSERT_TRUE(a.remove(MVTableId{-7}));
  EXPECT_EQ(root_of(a), std::nullopt);
  EXPECT_EQ(root_of(b), 9u);
}

// A mapping changed while cursors open: a reader the change does not
// concern (here, one before either retirement point) finds the id at every
// moment of the change, never a gap between its old and new mapping.
TEST(RootPages, ALookupRacingARetirementNeverMissesTheTable) {
  StoreDb db;
  MvStore& s = *db.store;
  ASSERT_TRUE(s.table_id_to_rootpage.insert(MVTableId{-7}, RootEntry{7, 0, kAllOnes, 0, 0}));
  std::atomic<bool> reading{false};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!reading.load()) std::this_thread::yield();
    for (int i = 0; i < 50000; ++i) {
      const uint64_t until = i % 2 == 0 ? 1000 : kAllOnes;
      ASSERT_TRUE(s.table_id_to_rootpage.insert(MVTableId{-7}, RootEntry{7, 0, until, 0, 0}));
    }
    stop.store(true);
  });
  int64_t misses = 0;
  while (!stop.load()) {
    reading.store(true);
    if (s.try_get_table_id_from_root_page_at(7, 500) != MVTableId{-7}) ++misses;
  }
  writer.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(s.try_get_table_id_from_root_page_at(7, 1000), MVTableId{-7});  // the last change: in force again
}

TEST(RootPages, NewTableIdsStayBelowEveryRegisteredOne) {
  StoreDb db;
  MvStore& s = *db.store;
  EXPECT_EQ(s.allocate_table_id(), MVTableId{-2});
  ASSERT_TRUE(s.insert_table_id_to_rootpage(MVTableId{-5}));
  EXPECT_EQ(s.next_table_id.load(), -6);
  ASSERT_TRUE(s.insert_table_id_to_rootpage(MVTableId{-4}));  // above: no change
  EXPECT_EQ(s.next_table_id.load(), -6);
  EXPECT_EQ(s.allocate_table_id(), MVTableId{-6});
  EXPECT_EQ(s.allocate_table_id(), MVTableId{-7});
}

// Registrations (as recovery makes them) racing allocations (as CREATE
// TABLE makes them): no id is handed out twice, and none equals a
// registered one.
TEST(RootPages, RegistrationsRacingAllocationsNeverRepeatAnId) {
  StoreDb db;
  MvStore& s = *db.store;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  std::vector<std::vector<int64_t>> allocated(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (t % 2 == 0) {
          allocated[t].push_back(s.allocate_table_id().value);
        } else {
          // Somewhere around where the allocations are now.
          const int64_t near = s.next_table_id.load() - (i % 3);
          ASSERT_TRUE(s.insert_table_id_to_rootpage(MVTableId{near}));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> seen;
  for (const auto& a : allocated) {
    for (int64_t id : a) {
      EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
    }
  }
  auto it = s.table_id_to_rootpage.iter();
  while (auto e = it.next()) EXPECT_LT(s.next_table_id.load(), e->key().value);
}

Row schema_row(int64_t rowid, const std::string& name, int64_t root) {
  std::vector<Value> cols{Value::text("table"), Value::text(name), Value::text(name), Value::integer(root),
                          Value::text("CREATE TABLE " + name + "(x)")};
  auto rec = ImmutableRecord::from_values(cols);
  return *Row::new_table_row_in(RowID{MVTableId{-1}, rowid}, rec->get_payload(), 5);
}

RowVersion version(uint64_t id, PackedTs begin, PackedTs end, Row row) {
  RowVersion v;
  v.id = id;
  v.begin = begin;
  v.end = end;
  v.row = std::move(row);
  return v;
}

TEST(TableNames, ByRootPageInTheStoresOwnSchemaRows) {
  StoreDb db;
  MvStore& s = *db.store;
  auto add = [&](int64_t rowid, VersionList versions) {
    auto e = s.rows.insert_with(TableRowKey{MVTableId{-1}, rowid}, [] { return ChainSlot(); });
    ASSERT_TRUE(e);
    e->value()->versions = std::move(versions);
  };
  auto ts = [](uint64_t t) { return *PackedTs::pack(TxTimestampOrID::timestamp(t)); };
  // Row 1: renamed from "old" to "t" (the old version ended); row 2: a
  // table created in this mode (negative root page); row 3 is damaged; a
  // row of another table with the same shape is not a schema row.
  add(1, {version(1, ts(1), ts(5), schema_row(1, "old", 3)), version(2, ts(5), {}, schema_row(1, "t", 3))});
  add(2, {version(3, ts(2), {}, schema_row(2, "fresh", -4))});
  Row damaged = schema_row(3, "x", 9);
  damaged.data = *RecordBytes::copy_of(std::vector<uint8_t>{0x7f, 0x01});
  add(3, {version(4, ts(3), {}, damaged)});
  auto other = s.rows.insert_with(TableRowKey{MVTableId{-2}, 1}, [] { return ChainSlot(); });
  ASSERT_TRUE(other);
  Row elsewhere = schema_row(1, "other", 9);
  elsewhere.id.table_id = MVTableId{-2};
  other->value()->versions.push_back(version(5, ts(1), {}, elsewhere));

  EXPECT_EQ(s.table_name_for_rootpage_in_mvcc_schema(3), "t");
  EXPECT_EQ(s.table_name_for_rootpage_in_mvcc_schema(4), "fresh");
  EXPECT_EQ(s.table_name_for_rootpage_in_mvcc_schema(-4), "fresh");
  EXPECT_EQ(s.table_name_for_rootpage_in_mvcc_schema(9), std::nullopt);
  EXPECT_EQ(s.table_name_for_rootpage_in_mvcc_schema(0), std::nullopt);
}

// Stand-ins with the connection's shape: its own schema copy and the
// database's published one.
struct FakeSchema {
  std::unordered_map<int64_t, std::string> table_names_by_root_page;
};
struct FakeDatabase {
  std::shared_ptr<FakeSchema> published;
  std::shared_ptr<FakeSchema> schema() const { return published; }
};
struct FakeConnection {
  std::shared_ptr<FakeSchema> own;
  std::shared_ptr<FakeDatabase> db;
  std::shared_ptr<FakeSchema> schema() const { return own; }
  std::shared_ptr<FakeDatabase> database() const { return db; }
};

TEST(TableNames, ByRootPageInTheConnectionsSchemaThenThePublishedOne) {
  std::unordered_map<int64_t, std::string> names{{2, "a"}, {-5, "b"}};
  EXPECT_EQ(table_name_for_rootpage_in_schema(names, 2), "a");
  EXPECT_EQ(table_name_for_rootpage_in_schema(names, 5), "b");
  EXPECT_EQ(table_name_for_rootpage_in_schema(names, -2), "a");
  EXPECT_EQ(table_name_for_rootpage_in_schema(names, 0), std::nullopt);
  EXPECT_EQ(table_name_for_rootpage_in_schema(std::unordered_map<int64_t, std::string>{}, 2), std::nullopt);

  FakeConnection conn{std::make_shared<FakeSchema>(FakeSchema{{{2, "mine"}}}),
                      std::make_shared<FakeDatabase>(FakeDatabase{std::make_shared<FakeSchema>(
                          FakeSchema{{{2, "published"}, {3, "only_published"}}})})};
  EXPECT_EQ(table_name_for_rootpage(conn, 2), "mine");
  EXPECT_EQ(table_name_for_rootpage(conn, 3), "only_published");
  EXPECT_EQ(table_name_for_rootpage(conn, 4), std::nullopt);
}

TEST(RowidAllocator, SeedsDrawsAndExhausts) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  using Draw = std::optional<std::pair<int64_t, std::optional<int64_t>>>;
  struct Case {
    std::vector<std::optional<int64_t>> seeds;
    int64_t observed;  // 0: none
    Draw draw;
    int64_t max_after;
  };
  const Case cases[] = {
      {{10}, 0, Draw({11, 10}), 11},
      {{std::nullopt}, 0, Draw({1, std::nullopt}), 1},
      {{10, 5}, 0, Draw({11, 10}), 11},      // a smaller later seed changes nothing
      {{-3}, 0, Draw({-2, -3}), -2},         // a counter at 0 takes any seed
      {{10}, 1000, Draw({1001, 1000}), 1001},  // an explicit rowid is never handed out
      {{10}, 4, Draw({11, 10}), 11},
      {{kMax}, 0, Draw(), kMax},
  };
  for (const Case& c : cases) {
    RowidAllocator a;
    EXPECT_FALSE(a.initialized.load());
    for (auto s : c.seeds) a.initialize(s);
    EXPECT_TRUE(a.initialized.load());
    if (c.observed != 0) a.observe(c.observed);
    EXPECT_EQ(a.get_next_rowid(), c.draw) << a.debug();
    EXPECT_EQ(a.max_rowid.load(), c.max_after);
  }
  RowidAllocator b;
  b.initialize(10);
  (void)b.get_next_rowid();
  b.initialize(5);
  EXPECT_EQ(b.max_rowid.load(), 11);
  EXPECT_EQ(b.debug(), "RowidAllocator { lock: " + b.lock.debug() + ", max_rowid: 11, initialized: true }");
}

TEST(RowidAllocator, OnePerTableSharedByEveryCaller) {
  StoreDb db;
  auto a = db.store->get_rowid_allocator(MVTableId{-2});
  auto b = db.store->get_rowid_allocator(MVTableId{-2});
  auto c = db.store->get_rowid_allocator(MVTableId{-3});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
}

// Many threads drawing rowids of one table at once (some through the
// callers' writer lock, some raising it with explicit rowids) never
// receive one rowid twice.
TEST(RowidAllocator, ConcurrentDrawsNeverRepeatARowid) {
  StoreDb db;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto alloc = db.store->get_rowid_allocator(MVTableId{-2});
        ASSERT_TRUE(alloc);
        RowidAllocator& a = **alloc;
        if (t == 0 && i % 100 == 0) {
          a.observe(a.max_rowid.load() + 3);  // an explicit rowid ahead of the counter
          continue;
        }
        const bool locked = (t % 2 == 0) && a.lock.try_exclusive();
        if (!a.initialized.load()) a.initialize(std::nullopt);
        auto r = a.get_next_rowid();
        ASSERT_TRUE(r);
        drawn[t].push_back(r->first);
        if (locked) {
          ASSERT_TRUE(a.lock.unlock());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> seen;
  size_t n = 0;
  for (const auto& d : drawn) {
    for (int64_t r : d) {
      ++n;
      EXPECT_TRUE(seen.insert(r).second) << "rowid " << r << " drawn twice";
    }
  }
  EXPECT_GE(n, static_cast<size_t>(kThreads * kPerThread - kPerThread / 100));
}

TEST(Sequences, WatermarksAndAllocationsByFoldedName) {
  StoreDb db;
  MvStore& s = *db.store;
  ASSERT_TRUE(s.set_sequence_watermark("MySeq", 40));
  EXPECT_EQ(s.sequence_watermark("myseq"), 40);
  ASSERT_TRUE(s.set_sequence_watermark("myseq", 42));
  EXPECT_EQ(s.sequence_watermark("MYSEQ"), 42);

  const uint64_t tx = db.begin();
  for (int64_t v : {7, 5, 9}) ASSERT_TRUE(s.register_sequence_allocation(tx, "Seq", v));
  EXPECT_EQ(s.sequence_allocation("seq", tx), 5);
  // A transaction that is gone still registers (its removal drops it).
  ASSERT_TRUE(s.register_sequence_allocation(999, "seq", 3));
  EXPECT_EQ(s.sequence_allocation("seq", 999), 3);
  db.set_state(tx, TransactionState::preparing(9));
  EXPECT_TRUE(s.register_sequence_allocation(tx, "seq", 4));
  db.set_state(tx, TransactionState::committed(9));
  auto late = s.register_sequence_allocation(tx, "seq", 1);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().to_string().find("sequence allocation must be registered while the transaction is active or "
                                          "preparing"),
            std::string::npos);
  EXPECT_EQ(s.sequence_allocation("seq", tx), 4);

  // Removing the transactions drops their allocations, and a sequence left
  // with none.
  ASSERT_TRUE(s.remove_tx(tx));
  ASSERT_TRUE(s.remove_tx(999));
  EXPECT_TRUE(s.sequence_allocations.empty());
}

}  // namespace
