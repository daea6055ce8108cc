// The version store's packed encodings, text forms, the order of row ids,
// transactions' write sets and the clock.
#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/mvcc/database/tx_state.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "quarn_core/mvcc/database/transaction.h"

namespace {
using namespace quarn_core;
using namespace quarn_core::mvcc::database;

// An optional timestamp or transaction id fits one 64-bit word: bit 62 marks a timestamp, bit 63
// an id, and the low 62 bits carry the number. The word 0 is left for none. Timestamp 5 thus packs
// to 0x4000000000000005 and id 7 to 0x8000000000000007, and each must unpack to the value that
// went in.
TEST(PackedTs, WordsAndTextForms) {
  struct Case {
    std::optional<TxTimestampOrID> value;
    uint64_t word;
    // Null where the text form is not compared, as for the largest numbers.
    const char* debug;
  };
  const uint64_t top = TIMESTAMP_MASK;
  std::vector<Case> cases = {
      {std::nullopt, 0, "None"},
      {TxTimestampOrID::timestamp(0), uint64_t{1} << 62, "Some(Timestamp(0))"},
      {TxTimestampOrID::timestamp(5), (uint64_t{1} << 62) | 5, "Some(Timestamp(5))"},
      {TxTimestampOrID::tx_id(0), uint64_t{1} << 63, "Some(TxID(0))"},
      {TxTimestampOrID::tx_id(7), (uint64_t{1} << 63) | 7, "Some(TxID(7))"},
      {TxTimestampOrID::timestamp(top), (uint64_t{1} << 62) | top, nullptr},
      {TxTimestampOrID::tx_id(top), (uint64_t{1} << 63) | top, nullptr},
  };
  for (const Case& c : cases) {
    auto p = PackedTs::pack(c.value);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->word(), c.word);
    EXPECT_EQ(p->get(), c.value);
    if (c.debug) {
      EXPECT_EQ(p->debug(), c.debug);
    }
  }
  // Only the tag bit tells the two apart, since the number part is zero in both.
  EXPECT_NE(*PackedTs::pack(TxTimestampOrID::timestamp(0)), PackedTs::none()) << "Timestamp 0 is not none";
  // Both numbers need more than 62 bits and would run into the tag bits: top + 1 is exactly bit
  // 62. Packing has to fail, because a word with a disturbed tag would read back as another value.
  for (auto v : {TxTimestampOrID::timestamp(top + 1), TxTimestampOrID::tx_id(uint64_t{1} << 63)}) {
    auto p = PackedTs::pack(v);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(TolveError::Kind::InternalError));
  }
  // Readers take any word with bit 63 as an id, any other non-zero word as a
  // timestamp, by its low 62 bits.
  EXPECT_EQ(PackedTs::from_word((uint64_t{3} << 62) | 9).get(), TxTimestampOrID::tx_id(9));
}

// The three states without a timestamp are the plain words 0, 1 and 2. Preparing sets bit 62 and
// committed sets bit 63, each with its timestamp below, so committed at 0 is still distinct from
// active.
TEST(AtomicTransactionState, EncodingRoundTripsAndRefusals) {
  struct Case {
    TransactionState state;
    uint64_t word;
    const char* text;
  };
  std::vector<Case> cases = {
      {TransactionState::active(), 0, "Active"},
      {TransactionState::aborted(), 1, "Aborted"},
      {TransactionState::terminated(), 2, "Terminated"},
      {TransactionState::preparing(7), (uint64_t{1} << 62) | 7, "Preparing(7)"},
      {TransactionState::committed(9), (uint64_t{1} << 63) | 9, "Committed(9)"},
      {TransactionState::committed(0), uint64_t{1} << 63, "Committed(0)"},
      {TransactionState::preparing(TIMESTAMP_MASK), (uint64_t{1} << 62) | TIMESTAMP_MASK, nullptr},
  };
  // One object takes every case in turn, so each store must replace the whole word; a tag bit left
  // from the state before would show up in the next comparison.
  AtomicTransactionState a;
  for (const Case& c : cases) {
    ASSERT_TRUE(a.store(c.state));
    EXPECT_EQ(a.word().load(), c.word);
    EXPECT_EQ(*a.load(), c.state);
    if (c.text) {
      EXPECT_EQ(c.state.text(), c.text);
    }
  }
  // A known state goes in first, so that the refusals below can be seen to leave it in place.
  ASSERT_TRUE(a.store(TransactionState::preparing(3)));
  // Both timestamps reach past the low 62 bits, the first by a single step.
  for (auto refused : {TransactionState::committed(uint64_t{1} << 62), TransactionState::preparing(~uint64_t{0})}) {
    auto r = a.store(refused);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(TolveError::Kind::InternalError));
    EXPECT_EQ(*a.load(), TransactionState::preparing(3)) << "a refused store changes nothing";
  }
  // Written straight into the word, past the checks in store(). With neither tag bit set, only 0
  // to 2 mean anything: 3 is the first word without a state and (1 << 62) - 1 the last one before
  // the preparing range. load() must report these as errors and not pick some state.
  for (uint64_t bad : {uint64_t{3}, uint64_t{1000}, (uint64_t{1} << 62) - 1}) {
    a.word().store(bad);
    auto s = a.load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "Internal error: Invalid transaction state");
  }
}

IndexInfo info_of(std::vector<IndexColumnKey> cols, bool has_rowid) {
  return IndexInfo::from_columns(cols, has_rowid, false);
}

// Takes the values in the index's column order, with the rowid last when the info has one. The
// info is shared, so many keys can be built over the same one. The checks are EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
SharedIndexKey key_of(std::vector<Value> values, std::shared_ptr<const IndexInfo> info) {
  auto rec = ImmutableRecord::from_values(values);
  EXPECT_TRUE(rec);
  auto k = SortableIndexKey::create(std::move(*rec), std::move(info));
  EXPECT_TRUE(k) << k.error().debug();
  return *k;
}

TEST(RowID, OrderAndEquivalence) {
  // One indexed column followed by the rowid: {1, 10} is the entry for value 1 at row 10.
  auto info = std::make_shared<const IndexInfo>(info_of({{}}, true));
  auto k1 = key_of({Value::integer(1), Value::integer(10)}, info);
  auto k2 = key_of({Value::integer(2), Value::integer(5)}, info);
  auto k1_copy = key_of({Value::integer(1), Value::integer(10)}, info);
  // Written in the expected order. The table id decides first, as a signed number (-5, -2, 4).
  // Within table -2 integer row ids come before index keys, and keys go by their columns from the
  // left: k1 (1, 10) precedes k2 (2, 5) although its rowid is larger.
  std::vector<RowID> ascending = {
      {MVTableId{-5}, int64_t{100}}, {MVTableId{-2}, int64_t{-7}}, {MVTableId{-2}, int64_t{3}},
      {MVTableId{-2}, k1},           {MVTableId{-2}, k2},          {MVTableId{4}, int64_t{0}},
  };
  // Comparing every pair in both directions, and each id with itself, against the order of the
  // positions also catches a comparison that is not symmetric or not consistent.
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j) << ascending[i].debug() << " vs " << ascending[j].debug();
  // The rows map's compact key sorts among RowID queries (index keys too)
  // where the RowID it stands for does.
  const RowIdComparator cmp;
  for (size_t i = 0; i < ascending.size(); ++i) {
    // The compact key holds a table id and an integer row id, so ids that carry an index key have
    // no such form. They still serve as the right-hand side in the inner loop.
    const auto* rowid = std::get_if<int64_t>(&ascending[i].row_id);
    if (rowid == nullptr) continue;
    const TableRowKey key{ascending[i].table_id, *rowid};
    EXPECT_EQ(RowID(key), ascending[i]);
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(cmp.compare(key, ascending[j]), i <=> j) << ascending[i].debug() << " vs " << ascending[j].debug();
      EXPECT_EQ(cmp.equivalent(key, ascending[j]), i == j) << ascending[i].debug() << " vs " << ascending[j].debug();
      if (const auto* other = std::get_if<int64_t>(&ascending[j].row_id)) {
        EXPECT_EQ(cmp.compare(key, TableRowKey{ascending[j].table_id, *other}), i <=> j);
      }
    }
  }
  // k1 and k1_copy were built separately, so equality has to come from the keys' contents and not
  // from a shared pointer.
  EXPECT_EQ((RowID{MVTableId{-2}, k1}), (RowID{MVTableId{-2}, k1_copy}));
  EXPECT_NE((RowID{MVTableId{-2}, k1}), (RowID{MVTableId{-3}, k1_copy}));
  EXPECT_NE((RowID{MVTableId{-2}, int64_t{1}}), (RowID{MVTableId{-2}, k1}));
  EXPECT_EQ(MVTableId{-3}.debug(), "MVTableId(-3)");
}

// The map must use the same order as the comparisons above. The rows go in out of order: table -3
// comes first, then integer row 9 of table -2, then its keys 'a' and 'b', which gives the values
// 1, 2, 4, 3.
TEST(RowID, RowsMapOrdersByRowId) {
  auto info = std::make_shared<const IndexInfo>(info_of({{}}, true));
  skiplist::SkipMap<RowID, int, RowIdComparator> rows(
      skiplist::NodeAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource()));
  ASSERT_TRUE(rows.insert(RowID{MVTableId{-2}, key_of({Value::text("b"), Value::integer(1)}, info)}, 3));
  ASSERT_TRUE(rows.insert(RowID{MVTableId{-2}, int64_t{9}}, 2));
  ASSERT_TRUE(rows.insert(RowID{MVTableId{-3}, int64_t{1}}, 1));
  ASSERT_TRUE(rows.insert(RowID{MVTableId{-2}, key_of({Value::text("a"), Value::integer(2)}, info)}, 4));
  std::vector<int> order;
  auto it = rows.iter();
  while (auto e = it.next()) order.push_back(e->value());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
  // The lookup uses a newly built key, so it succeeds only if the map compares contents.
  auto found = rows.get(RowID{MVTableId{-2}, key_of({Value::text("a"), Value::integer(2)}, info)});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value(), 4);
}

TEST(Row, PayloadOfTableRowsAndIndexEntries) {
  auto info = std::make_shared<const IndexInfo>(info_of({{}}, true));
  auto key = key_of({Value::integer(4), Value::integer(1)}, info);
  // An index entry has no data of its own: its payload is read from the key inside its row id.
  Row entry{RowID{MVTableId{-2}, key}, nullptr, 2};
  EXPECT_EQ(entry.payload()->size(), key->payload().size());
  std::vector<uint8_t> record = {2, 1, 42};
  auto row = Row::new_table_row_in(RowID{MVTableId{-3}, int64_t{1}}, record, 1);
  ASSERT_TRUE(row);
  record[2] = 0;
  EXPECT_EQ((*row->payload())[2], 42) << "the row holds its own copy";
  // The same null data under an integer row id is an error, as there is no key to fall back on.
  Row missing{RowID{MVTableId{-3}, int64_t{1}}, nullptr, 1};
  EXPECT_EQ(missing.payload().error().to_string(), "Internal error: table rows should have data");
}

// A version holds a table row's record or an index entry's key in the same
// bytes: every copy, move and assignment, between the two kinds too, keeps
// the one it holds and lets go of the one it held (the key's count returns
// to its holders; the sanitizers see a record leaked or freed twice).
TEST(VersionRow, TableRowsAndIndexEntriesKeepWhatTheyHold) {
  auto info = std::make_shared<const IndexInfo>(info_of({{}}, true));
  auto key = key_of({Value::integer(4), Value::integer(1)}, info);
  const std::vector<uint8_t> bytes = {2, 1, 42};
  const RowID table_id{MVTableId{-3}, int64_t{7}};
  const RowID index_id{MVTableId{-4}, key};
  auto table_row = [&] { return VersionRow(*Row::new_table_row_in(table_id, bytes, 1)); };
  auto index_entry = [&] { return VersionRow(Row{index_id, nullptr, 2}); };
  auto is_table_row = [&](const VersionRow& v, const char* what) {
    ASSERT_TRUE(v.data()) << what;
    EXPECT_FALSE(v.key()) << what;
    EXPECT_EQ(std::vector<uint8_t>(v.data()->begin(), v.data()->end()), bytes) << what;
    EXPECT_EQ((*v.payload())[2], 42) << what;
    EXPECT_EQ(v.column_count(), 1u) << what;
    // A table row's version does not supply the row id, so the caller passes it in to get a full
    // Row back.
    const Row back = v.with_id(table_id);
    EXPECT_EQ(back.id, table_id) << what;
    EXPECT_TRUE(back.data) << what;
  };
  auto is_index_entry = [&](const VersionRow& v, const char* what) {
    EXPECT_FALSE(v.data()) << what;
    ASSERT_EQ(v.key(), key) << what;
    EXPECT_EQ(v.payload()->size(), key->payload().size()) << what;
    EXPECT_EQ(v.column_count(), 2u) << what;
    // The id passed in carries a different key, (4, 9), on purpose: the result must have the
    // entry's own key, (4, 1), so with_id() may not simply copy its argument.
    const Row back = v.with_id(RowID{MVTableId{-4}, key_of({Value::integer(4), Value::integer(9)}, info)});
    EXPECT_EQ(std::get<1>(back.id.row_id), key) << "an entry's own key comes back: " << what;
    EXPECT_FALSE(back.data) << what;
  };
  // Counted after index_id was made, so the baseline already includes its hold on the key; the
  // differences below come from the versions alone.
  const long holders = key.use_count();
  {
    VersionRow t = table_row();
    VersionRow i = index_entry();
    is_table_row(t, "built from a table row");
    is_index_entry(i, "built from an index entry");
    EXPECT_EQ(key.use_count(), holders + 1);
    VersionRow t_copy = t;
    VersionRow i_copy = i;
    is_table_row(t_copy, "a table row's copy");
    is_index_entry(i_copy, "an index entry's copy");
    EXPECT_EQ(key.use_count(), holders + 2);
    // A move hands the hold over without adding one: i and i_moved now make the two.
    VersionRow i_moved = std::move(i_copy);
    is_index_entry(i_moved, "an index entry moved");
    EXPECT_FALSE(i_copy.key()) << "the moved-from entry holds nothing";
    EXPECT_EQ(key.use_count(), holders + 2);
    // Assignments across the two kinds. t_copy drops its record and takes a hold on the key, then
    // i_moved drops its key and takes a record, so the count goes up to three and back to two.
    t_copy = i;
    is_index_entry(t_copy, "a table row assigned an index entry");
    i_moved = t;
    is_table_row(i_moved, "an index entry assigned a table row");
    EXPECT_EQ(key.use_count(), holders + 2);
    i_moved = std::move(t_copy);
    is_index_entry(i_moved, "a table row move-assigned an index entry");
    // t_copy was emptied by the move, so set_data() starts from a version that holds nothing;
    // set_key() then has to release that record before the key takes its place.
    t_copy.set_data(*RecordBytes::copy_of(bytes));
    is_table_row(t_copy, "a moved-from entry given a record");
    t_copy.set_key(key);
    is_index_entry(t_copy, "a table row given a key");
    EXPECT_EQ(key.use_count(), holders + 3);
    // An assignment that let go of its own content before copying it would have nothing left to
    // copy here.
    t_copy = t_copy;
    is_index_entry(t_copy, "assigned to itself");
  }
  EXPECT_EQ(key.use_count(), holders) << "every version let go of the key";
}

// btree_resident shares the row's word: a row assigned to a version leaves
// the version's flag as it was, whole versions copied, moved or assigned
// carry theirs, and neither disturbs the row.
TEST(RowVersion, TheResidentFlagStaysTheVersions) {
  auto info = std::make_shared<const IndexInfo>(info_of({{}}, true));
  auto key = key_of({Value::integer(4), Value::integer(1)}, info);
  const std::vector<uint8_t> bytes = {2, 1, 42};
  RowVersion v;
  // Set before the row is assigned, because the assignment is what could overwrite the flag.
  v.set_btree_resident(true);
  v.row = *Row::new_table_row_in(RowID{MVTableId{-3}, int64_t{7}}, bytes, 1);
  EXPECT_TRUE(v.btree_resident()) << "a row assigned keeps the flag";
  ASSERT_TRUE(v.row.data());
  RowVersion plain;
  plain.row = Row{RowID{MVTableId{-4}, key}, nullptr, 2};
  EXPECT_FALSE(plain.btree_resident());
  RowVersion copy = v;
  EXPECT_TRUE(copy.btree_resident());
  // The target holds a table record and a true flag, the source a key and a false one, so both the
  // content and the flag must change together.
  copy = plain;
  EXPECT_FALSE(copy.btree_resident()) << "a whole version assigned brings its flag";
  EXPECT_EQ(copy.row.key(), key);
  copy = std::move(v);
  EXPECT_TRUE(copy.btree_resident());
  EXPECT_EQ((*copy.row.payload())[2], 42);
  // The flag is switched once over a record and once over a key, since both kinds of content share
  // their word with it.
  copy.set_btree_resident(false);
  EXPECT_EQ((*copy.row.payload())[2], 42) << "the flag leaves the pointer alone";
  copy.row.set_key(key);
  copy.set_btree_resident(true);
  EXPECT_EQ(copy.row.key(), key);
  EXPECT_FALSE(copy.row.data());
}

// A version keeps the log position it was materialized at in eight bytes:
// none stays none, the no-log mark stays itself, and a frame past four
// bytes reads back later than it was, never earlier (collection only waits
// longer).
TEST(VersionWalPos, PositionsComeBackOrLater) {
  const uint64_t all = ~uint64_t{0};
  struct Case {
    WalPos in;
    WalPos out;
  };
  // A frame of 0xfffffffe is still kept exactly. One of 2^32 + 5 comes back as the largest frame;
  // cut to its low four bytes it would be 5, far earlier than the real position.
  const std::vector<Case> cases = {
      {WalPos{}, WalPos{}},
      {WalPos{3, 17}, WalPos{3, 17}},
      {WalPos{1, 0xfffffffe}, WalPos{1, 0xfffffffe}},
      {WalPos{~uint32_t{0}, all}, WalPos{~uint32_t{0}, all}},
      {WalPos{2, (uint64_t{1} << 32) + 5}, WalPos{2, all}},
  };
  for (const Case& c : cases) {
    RowVersion v;
    v.materialized_at = c.in;
    const WalPos back = v.materialized_at;
    EXPECT_EQ(back, c.out) << c.in.checkpoint_seq << "/" << c.in.frame;
    EXPECT_LE(c.in, back);
  }
}

// Threads copy and drop one record at once: the bytes stay until the last
// holder lets go, and go then (the sanitizers see a leak or a double free).
TEST(SharedRecord, CopiesShareOneBlockUntilTheLastLetsGo) {
  const std::vector<uint8_t> bytes = {3, 1, 7, 9};
  auto made = RecordBytes::copy_of(bytes);
  ASSERT_TRUE(made);
  SharedRecord first = std::move(*made);
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    // Captured by value, so each thread owns a holder of its own for as long as it runs, while
    // copies in the other threads come and go.
    pool.emplace_back([first] {
      for (int i = 0; i < 1000; ++i) {
        SharedRecord copy = first;
        SharedRecord moved = std::move(copy);
        EXPECT_FALSE(copy);
        // The same address shows that a copy shares the block and does not duplicate the bytes.
        EXPECT_EQ(moved->data(), first->data());
      }
    });
  }
  for (auto& t : pool) t.join();
  const std::span<const uint8_t> view(*first);
  EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), bytes);
  auto empty = RecordBytes::copy_of({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty) << "an empty record is a record, not none";
  EXPECT_TRUE((*empty)->empty());
  first = nullptr;
  EXPECT_FALSE(first);
}

TEST(Transaction, WriteSetKeepsEachChainOnceAndTextForm) {
  // Chains as a map's nodes hold them; declared first, so that the
  // transactions' handles go before them.
  std::array<ChainSlot, 42> slots;
  Transaction tx(3, 7, WalPos{}, 0, mvcc::HeaderBytes{});
  EXPECT_EQ(tx.text(), "{ state: Active, id: 3, begin_ts: 7, write_set: [] }");
  SharedVersionChain chain = slots[40];
  // The second call with the same row and chain succeeds but adds nothing, so three calls leave
  // two chains.
  ASSERT_TRUE(tx.record_write(RowID{MVTableId{-2}, int64_t{5}}, chain));
  ASSERT_TRUE(tx.record_write(RowID{MVTableId{-2}, int64_t{5}}, chain));
  ASSERT_TRUE(tx.record_write(RowID{MVTableId{-2}, int64_t{6}}, slots[41]));
  EXPECT_EQ(tx.write_set.chains.size(), 2u);
  {
    // Past the length the set is indexed from, repeats are still kept out,
    // and a finished set given back starts again unindexed.
    Transaction long_tx(4, 8, WalPos{}, 0, mvcc::HeaderBytes{});
    std::vector<SharedVersionChain> chains;
    for (int i = 0; i < 40; ++i) chains.push_back(slots[i]);
    // The second round repeats all 40 writes, and each must be recognized as already present.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(long_tx.record_write(RowID{MVTableId{-2}, int64_t{i}}, chains[i]));
    }
    EXPECT_EQ(long_tx.write_set.chains.size(), 40u);
    give_back_write_set(long_tx.write_set);
    EXPECT_TRUE(long_tx.write_set.chains.empty());
    // Chain 1 was in the set before it was given back. An index entry left over from then would
    // make this first write look like a repeat, and the size would be 0 instead of 1.
    ASSERT_TRUE(long_tx.record_write(RowID{MVTableId{-2}, int64_t{1}}, chains[1]));
    ASSERT_TRUE(long_tx.record_write(RowID{MVTableId{-2}, int64_t{1}}, chains[1]));
    EXPECT_EQ(long_tx.write_set.chains.size(), 1u);
  }
  ASSERT_TRUE(tx.state.store(TransactionState::preparing(9)));
  EXPECT_EQ(tx.text(),
            "{ state: Preparing(9), id: 3, begin_ts: 7, write_set: [RowID { table_id: MVTableId(-2), row_id: 5 }, "
            "RowID { table_id: MVTableId(-2), row_id: 6 }] }");
  // text() does not wait for the write set's mutex: while it is held, the list is replaced by a
  // marker and the other fields are still printed.
  std::lock_guard lock(tx.write_set_mutex);
  EXPECT_EQ(tx.text(), "{ state: Preparing(9), id: 3, begin_ts: 7, write_set: <locked> }");
}

// The clock starts at 0 and hands out its current value before advancing, so 4 threads taking 5000
// each must together receive exactly 0 to 19999.
TEST(MvccClock, TimestampsStrictlyIncreaseAcrossThreads) {
  MvccClock clock;
  EXPECT_EQ(clock.peek(), 0u);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the outer one was sized beforehand, so the
      // threads need no lock here.
      for (int i = 0; i < kEach; ++i) got[t].push_back(clock.get_timestamp());
    });
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& g : got) {
    // Within one thread, later calls must return larger values; this has to be checked before the
    // lists are merged and sorted.
    for (size_t i = 1; i < g.size(); ++i) ASSERT_LT(g[i - 1], g[i]);
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, each value must equal its position: a duplicate 5 would put 5 at position 6,
  // and a skipped value would show as one too large.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i) << "every value handed out once";
}

}  // namespace
