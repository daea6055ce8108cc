// Commit-time validation, commit dependencies and transaction removal.
#include <gtest/gtest.h>

#include "quarn_core/mvcc/database/visibility.h"
#include "tests/quarn_core/mvcc/mvcc_test_util.h"

namespace {
using namespace mvcc_test;
using mvcc::database::TransactionState;

constexpr MVTableId kNoIndex{0};

PackedTs ts(uint64_t t) { return *PackedTs::pack(TxTimestampOrID::timestamp(t)); }
PackedTs txid(uint64_t id) { return *PackedTs::pack(TxTimestampOrID::tx_id(id)); }

RowVersion version(PackedTs begin, PackedTs end) {
  RowVersion v;
  v.begin = begin;
  v.end = end;
  v.row = table_row(-2, 1, 0);
  return v;
}

// The committing transaction T began at 10 and commits at 20; U is another
// transaction whose state each case sets (none: U is in neither map).
TEST(CheckVersionConflicts, OneChainAgainstTheCommittingTransaction) {
  struct Case {
    const char* what;
    std::vector<std::pair<char, char>> versions;  // (begin, end): see below
    std::optional<TransactionState> u;
    bool u_finalized;
    bool conflict;
  };
  // Markers: '-' none, 'o' Timestamp 5 (before T began), 'n' Timestamp 15
  // (after), 'T' T's id, 'U' U's id.
  const Case cases[] = {
      {"T replaced a version committed before it began", {{'o', 'T'}, {'T', '-'}}, std::nullopt, false, false},
      {"U committed an update after T began", {{'o', 'n'}, {'n', '-'}, {'T', '-'}}, std::nullopt, false, true},
      {"U prepares below T's commit", {{'U', '-'}, {'T', '-'}}, TransactionState::preparing(18), false, true},
      {"U prepares above T's commit", {{'U', '-'}, {'T', '-'}}, TransactionState::preparing(22), false, false},
      {"a committed version U (active) ended", {{'o', 'U'}}, TransactionState::active(), false, true},
      {"U (active) created a version", {{'U', '-'}}, TransactionState::active(), false, false},
      {"U aborted its version", {{'U', '-'}}, TransactionState::aborted(), false, false},
      {"U committed its version", {{'U', '-'}}, TransactionState::committed(15), true, true},
      {"U's committed end before T began", {{'o', 'U'}, {'T', '-'}}, TransactionState::committed(7), true, false},
      {"U's committed end after T began", {{'o', 'U'}}, TransactionState::committed(15), true, true},
      {"tombstone of an active U", {{'-', 'U'}}, TransactionState::active(), false, false},
      {"tombstone of an aborted U", {{'-', 'U'}}, TransactionState::aborted(), false, false},
      {"tombstone of a committed U", {{'-', 'U'}}, TransactionState::committed(15), false, true},
      {"tombstone of U preparing below T", {{'-', 'U'}}, TransactionState::preparing(18), false, true},
      {"T's own tombstone", {{'-', 'T'}}, std::nullopt, false, false},
      {"creator in neither map", {{'U', '-'}}, std::nullopt, false, true},
      {"ender in neither map, committed creator", {{'o', 'U'}}, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    StoreDb db;
    MvStore& s = *db.store;
    db.store->clock.reset(10);
    const uint64_t t = db.begin();
    const uint64_t u = 50;
    if (c.u) {
      if (c.u_finalized) {
        ASSERT_TRUE(s.finalized_tx_states.insert(u, *c.u));
      } else {
        ASSERT_TRUE(s.txs.insert_with(u, [] { return Transaction(50, 3, WalPos{}, 0, mvcc::HeaderBytes{}); }));
        db.set_state(u, *c.u);
      }
    }
    auto mark = [&](char m) {
      switch (m) {
        case 'o': return ts(5);
        case 'n': return ts(15);
        case 'T': return txid(t);
        case 'U': return txid(u);
      }
      return PackedTs::none();
    };
    std::vector<RowVersion> chain;
    for (auto [b, e] : c.versions) chain.push_back(version(mark(b), mark(e)));
    auto r = check_version_conflicts(20, db.tx(t), s.txs, s.finalized_tx_states, chain);
    if (c.conflict) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().to_string(), "Write-write conflict") << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
    }
  }
}

// Two transactions insert one value into a unique index under different
// rowids: the first to commit wins.
TEST(ValidateWriteSet, UniqueIndexFirstCommitterWins) {
  StoreDb db;
  MvStore& s = *db.store;
  const MVTableId idx{-5};
  const uint64_t a = db.begin();
  const uint64_t b = db.begin();
  const uint64_t c = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(a, index_row(-5, index_key({Value::integer(7), Value::integer(1)}, true)), true, idx));
  ASSERT_TRUE(s.insert_to_table_or_index(b, index_row(-5, index_key({Value::integer(7), Value::integer(2)}, true)), true, idx));
  // Other values and NULLs never collide.
  ASSERT_TRUE(s.insert_to_table_or_index(c, index_row(-5, index_key({Value::integer(8), Value::integer(3)}, true)), true, idx));
  ASSERT_TRUE(s.insert_to_table_or_index(c, index_row(-5, index_key({Value::null(), Value::integer(4)}, true)), true, idx));
  ASSERT_TRUE(db.commit(a));
  auto second = db.commit(b);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Write-write conflict");
  EXPECT_TRUE(db.commit(c));

  // A later NULL entry passes without a scan even beside committed NULLs.
  const uint64_t d = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(d, index_row(-5, index_key({Value::null(), Value::integer(5)}, true)), true, idx));
  EXPECT_TRUE(db.commit(d));
  // A non-unique index never conflicts on equal values.
  const uint64_t e = db.begin();
  const uint64_t f = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(e, index_row(-6, index_key({Value::integer(7), Value::integer(1)}, false)), true, MVTableId{-6}));
  ASSERT_TRUE(s.insert_to_table_or_index(f, index_row(-6, index_key({Value::integer(7), Value::integer(2)}, false)), true, MVTableId{-6}));
  EXPECT_TRUE(db.commit(e));
  EXPECT_TRUE(db.commit(f));
}

// A table row's chain is validated through the write set's own reference
// to it: the chain the rows map holds under that id.
TEST(ValidateWriteSet, TableRowFirstCommitterWins) {
  StoreDb db;
  MvStore& s = *db.store;
  const uint64_t a = db.begin();
  const uint64_t b = db.begin();
  const uint64_t c = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(a, table_row(-2, 1, 1), false, kNoIndex));
  // The colliding row is b's second chain, after one nobody else wrote.
  ASSERT_TRUE(s.insert_to_table_or_index(b, table_row(-2, 3, 2), false, kNoIndex));
  ASSERT_TRUE(s.insert_to_table_or_index(b, table_row(-2, 1, 2), false, kNoIndex));
  ASSERT_TRUE(s.insert_to_table_or_index(c, table_row(-2, 2, 3), false, kNoIndex));
  ASSERT_TRUE(db.commit(a));
  auto second = db.commit(b);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Write-write conflict");
  EXPECT_TRUE(db.commit(c));
}

TEST(ValidateWriteSet, ErrorsOfTheKeyComparisonArePassedOn) {
  StoreDb db;
  MvStore& s = *db.store;
  const uint64_t t = db.begin();
  static const std::vector<IndexColumnKey> one_column{{}};
  auto info = std::make_shared<const IndexInfo>(IndexInfo::from_columns(one_column, true, true));
  // A key that never went through create(): its header claims more than
  // the record holds.
  auto damaged = SharedIndexKey::make(ImmutableRecord::from_payload({0x09, 0x01}), info);
  auto r = s.validate_write_set_entry(20, db.tx(t), RowID{MVTableId{-5}, damaged});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(TolveError::Kind::Corrupt)) << r.error().to_string();
}

TEST(CommitDependencies, ReleasedOnCommitAbortedOnRollback) {
  for (bool commit : {true, false}) {
    StoreDb db;
    MvStore& s = *db.store;
    const uint64_t writer = db.begin();
    ASSERT_TRUE(s.insert_to_table_or_index(writer, table_row(-2, 1, 1), false, kNoIndex));
    const uint64_t end_ts = db.prepare(writer);
    const uint64_t reader = db.begin();
    // The speculative read of a preparing writer below the reader's begin.
    ASSERT_TRUE(s.read_from_table_or_index(reader, RowID{MVTableId{-2}, int64_t{1}}, false, kNoIndex).value());
    ASSERT_TRUE(s.read_from_table_or_index(reader, RowID{MVTableId{-2}, int64_t{1}}, false, kNoIndex).value());
    EXPECT_EQ(db.tx(reader).commit_dep_counter.load(), 1u);  // counted once
    if (commit) {
      ASSERT_TRUE(db.finish_commit(writer, end_ts));
      EXPECT_FALSE(db.tx(reader).abort_now.load());
    } else {
      db.rollback(writer);
      EXPECT_TRUE(db.tx(reader).abort_now.load());
    }
    EXPECT_EQ(db.tx(reader).commit_dep_counter.load(), 0u);
    // A registration on the finished writer records nothing more.
    ASSERT_TRUE(register_commit_dependency(s.txs, db.tx(reader), writer));
    EXPECT_EQ(db.tx(reader).commit_dep_counter.load(), 0u);
  }
}

// A final state is kept only for a committed writer whose id a version may
// still be resolved by: a chain of its write set still names it, or a
// checkpoint that may have copied such a version runs.
TEST(RemoveTx, KeepsOnlyTheFinalStateOfACommittedWriterStillNamed) {
  StoreDb db;
  MvStore& s = *db.store;
  const uint64_t writer = db.begin();
  const uint64_t reader = db.begin();
  const uint64_t aborted = db.begin();
  const uint64_t named = db.begin();
  const uint64_t beside = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(writer, table_row(-2, 1, 1), false, kNoIndex));
  ASSERT_TRUE(s.insert_to_table_or_index(aborted, table_row(-2, 2, 1), false, kNoIndex));
  ASSERT_TRUE(s.insert_to_table_or_index(named, table_row(-2, 3, 1), false, kNoIndex));
  ASSERT_TRUE(s.insert_to_table_or_index(beside, table_row(-2, 4, 1), false, kNoIndex));
  EXPECT_EQ(s.blocking_checkpoint_lock->shared_count(), 5u);
  ASSERT_TRUE(db.commit(writer));  // every version rewritten to its timestamp
  ASSERT_TRUE(db.commit(reader));
  db.rollback(aborted);
  EXPECT_TRUE(s.finalized_tx_states.is_empty());
  // Committed, its version not rewritten.
  ASSERT_TRUE(db.tx(named).state.store(TransactionState::committed(db.prepare(named))));
  ASSERT_TRUE(s.remove_tx(named));
  s.checkpoint_in_progress.store(true);
  ASSERT_TRUE(db.commit(beside));
  s.checkpoint_in_progress.store(false);
  EXPECT_EQ(s.txs.len(), 0u);
  EXPECT_EQ(s.finalized_tx_states.len(), 2u);
  EXPECT_EQ(s.finalized_tx_states.get(named)->value().kind, TransactionState::Kind::Committed);
  EXPECT_EQ(s.finalized_tx_states.get(beside)->value().kind, TransactionState::Kind::Committed);
  EXPECT_TRUE(s.blocking_checkpoint_lock->is_free());
  EXPECT_TRUE(s.remove_tx(12345));  // not there: nothing
  // The rolled-back insert stays in its chain, invisible to all.
  const RowVersion& dead = s.rows.get(RowID{MVTableId{-2}, int64_t{2}})->value()->versions.at(0);
  EXPECT_TRUE(dead.begin.is_none());
  EXPECT_TRUE(dead.end.is_none());
}

}  // namespace
