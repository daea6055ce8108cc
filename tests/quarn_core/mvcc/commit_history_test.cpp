// Snapshot isolation of the store under threads that commit through the
// commit protocol: every transaction's reads, writes and outcome are
// recorded, and the history is checked afterwards. Every row carries the id
// of the transaction that wrote it, so a read names the version it saw.
//
// Checked: a committed transaction read, for every row it had not written
// itself, the version of the last writer that committed before its
// snapshot; two committed writers of one row never overlap (first committer
// wins, so no update is lost); a unique key has at most one committed
// inserter; counters equal their committed increments; the accounts' total
// never changes, in any committed snapshot either. Write skew is allowed.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/quarn_core/mvcc/commit_test_util.h"

namespace mvcc_commit_test {
namespace {

constexpr int64_t kAccounts = -2;
constexpr int64_t kCounters = -3;
constexpr int64_t kUnique = -4;
constexpr int kAccountCount = 8;
constexpr int kCounterCount = 3;
constexpr int64_t kInitialBalance = 100;

struct Read {
  int64_t table;
  int64_t rowid;
  uint64_t writer;  // 0: no row
};

struct TxRecord {
  uint64_t id = 0;
  uint64_t begin_ts = 0;
  std::optional<uint64_t> end_ts;  // committed
  std::vector<Read> reads;
  std::set<std::pair<int64_t, int64_t>> writes;
  int64_t unique_key = -1;
  int counter = -1;
  std::optional<int64_t> snapshot_total;
};

class History {
 public:

  void add(TxRecord r) {
    std::lock_guard g(mu_);
    txs_.push_back(std::move(r));
  }
  std::vector<TxRecord> all() const {
    std::lock_guard g(mu_);
    return txs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TxRecord> txs_;
};

// (value, writer) of a row.
std::optional<std::pair<int64_t, uint64_t>> decode(const Row& row) {
  auto vals = record::values(std::span<const uint8_t>(*row.data));
  if (!vals || vals->size() != 2) return std::nullopt;
  return std::make_pair((*vals)[0].as_integer(), static_cast<uint64_t>((*vals)[1].as_integer()));
}

class Worker {
 public:
  Worker(CommitDb& db, History& h, uint64_t seed) : db_(db), history_(h), rng_(seed) {
    host_->the_pager = db.pager;
    host_->timeout = std::chrono::seconds(20);
  }

  void run(int n) {
    for (int i = 0; i < n; ++i) one();
  }
  int committed = 0;

 private:
  // A failed operation aborts the transaction.
  struct Abort {};

  std::optional<std::pair<int64_t, uint64_t>> read(TxRecord& r, int64_t table, int64_t rowid) {
    auto got = db_.store->read_from_table_or_index(r.id, RowID{MVTableId{table}, rowid}, false, MVTableId{});
    if (!got) throw Abort{};
    std::optional<std::pair<int64_t, uint64_t>> v;
    if (*got) v = decode(**got);
    if (!r.writes.contains({table, rowid})) r.reads.push_back({table, rowid, v ? v->second : 0});
    return v;
  }
  void write(TxRecord& r, int64_t table, int64_t rowid, int64_t value, bool exists) {
    if (exists) {
      auto d = db_.store->delete_from_table_or_index(r.id, RowID{MVTableId{table}, rowid}, false, MVTableId{});
      if (!d || !*d) throw Abort{};
    }
    auto ins = db_.store->insert_to_table_or_index(
        r.id, row_of(table, rowid, {Value::integer(value), Value::integer(static_cast<int64_t>(r.id))}), false,
        MVTableId{});
    if (!ins) throw Abort{};
    r.writes.insert({table, rowid});
  }

  void one() {
    TxRecord r;
    auto id = db_.store->begin_tx_with_schema_generation(*db_.pager, std::nullopt);
    if (!id) return;
    r.id = *id;
    r.begin_ts = db_.tx(r.id).begin_ts;
    host_->bind(0, r.id);
    try {
      switch (rng_() % 4) {
        case 0: {  // transfer
          const int64_t a = 1 + static_cast<int64_t>(rng_() % kAccountCount);
          int64_t b = 1 + static_cast<int64_t>(rng_() % kAccountCount);
          if (b == a) b = a % kAccountCount + 1;
          auto va = read(r, kAccounts, a);
          auto vb = read(r, kAccounts, b);
          if (!va || !vb) throw Abort{};
          const int64_t amount = static_cast<int64_t>(rng_() % 10);
          write(r, kAccounts, a, va->first - amount, true);
          if (rng_() % 4 == 0) std::this_thread::yield();
          write(r, kAccounts, b, vb->first + amount, true);
          break;
        }
        case 1: {  // counter
          r.counter = static_cast<int>(rng_() % kCounterCount);
          auto v = read(r, kCounters, r.counter + 1);
          if (!v) throw Abort{};
          write(r, kCounters, r.counter + 1, v->first + 1, true);
          break;
        }
        case 2: {  // unique key
          r.unique_key = static_cast<int64_t>(rng_() % 40);
          auto key = mvcc_test::index_key({Value::integer(r.unique_key), Value::integer(static_cast<int64_t>(r.id))},
                                          true);
          auto ins = db_.store->insert_to_table_or_index(r.id, mvcc_test::index_row(kUnique, key), true,
                                                         MVTableId{kUnique});
          if (!ins) throw Abort{};
          break;
        }
        default: {  // audit: a snapshot's total
          int64_t total = 0;
          for (int64_t a = 1; a <= kAccountCount; ++a) {
            auto v = read(r, kAccounts, a);
            if (!v) throw Abort{};
            total += v->first;
          }
          r.snapshot_total = total;
          break;
        }
      }
    } catch (const Abort&) {
      if (db_.store->is_tx_rollbackable(r.id)) (void)db_.store->rollback_tx_versions(r.id);
      host_->clear_mv_tx(0);
      history_.add(std::move(r));
      return;
    }
    {
      auto m = commit_tx(db_.store, r.id, host_, 0);
      auto ok = db_.run(*m);
      if (ok) {
        r.end_ts = m->end_ts();
        ++committed;
      }
      EXPECT_TRUE(m->dispose()) << r.id;
    }
    history_.add(std::move(r));
  }

  CommitDb& db_;
  History& history_;
  std::mt19937_64 rng_;
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
};

void check(const std::vector<TxRecord>& txs, uint64_t setup_id, uint64_t setup_end) {
  // Committed writers of each row, by commit timestamp.
  std::map<std::pair<int64_t, int64_t>, std::map<uint64_t, const TxRecord*>> writers;
  for (const auto& t : txs) {
    if (!t.end_ts) continue;
    for (const auto& w : t.writes) writers[w][*t.end_ts] = &t;
  }
  for (const auto& t : txs) {
    if (!t.end_ts) continue;
    for (const Read& rd : t.reads) {
      const auto& ws = writers[{rd.table, rd.rowid}];
      uint64_t expected = setup_end < t.begin_ts ? setup_id : 0;
      auto it = ws.lower_bound(t.begin_ts);
      if (it != ws.begin()) expected = std::prev(it)->second->id;
      EXPECT_EQ(rd.writer, expected) << "tx " << t.id << " read row " << rd.rowid << " of table " << rd.table;
    }
    if (t.snapshot_total) {
      EXPECT_EQ(*t.snapshot_total, kInitialBalance * kAccountCount) << "tx " << t.id;
    }
  }
  // First committer wins: the committed writers of a row never overlap.
  for (const auto& [row, ws] : writers) {
    const TxRecord* prev = nullptr;
    for (const auto& [end, t] : ws) {
      if (prev) {
        EXPECT_LT(*prev->end_ts, t->begin_ts) << "lost update on row " << row.second;
      }
      prev = t;
    }
  }
  std::map<int64_t, int> unique_inserters;
  for (const auto& t : txs) {
    if (t.end_ts && t.unique_key >= 0) ++unique_inserters[t.unique_key];
  }
  for (const auto& [k, n] : unique_inserters) EXPECT_LE(n, 1) << "key " << k;
}

TEST(CommitHistory, SnapshotIsolationUnderConcurrentCommits) {
  constexpr int kThreads = 4;
  constexpr int kTxPerThread = 150;
  for (uint64_t round = 0; round < 2; ++round) {
    CommitDb db;
    db.store->gc_version_threshold.store(static_cast<int64_t>(round) * 64);  // with and without collection
    const uint64_t setup = db.begin_bound();
    for (int64_t a = 1; a <= kAccountCount; ++a)
      db.insert(setup, row_of(kAccounts, a, {Value::integer(kInitialBalance), Value::integer(static_cast<int64_t>(setup))}));
    for (int64_t c = 1; c <= kCounterCount; ++c)
      db.insert(setup, row_of(kCounters, c, {Value::integer(0), Value::integer(static_cast<int64_t>(setup))}));
    auto m = db.machine(setup);
    ASSERT_TRUE(db.run(*m));
    const uint64_t setup_end = *m->end_ts();
    m.reset();

    History history;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kThreads; ++i)
      workers.push_back(std::make_unique<Worker>(db, history, 1000 * round + static_cast<uint64_t>(i)));
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(kTxPerThread); });
    for (auto& t : threads) t.join();

    const auto txs = history.all();
    check(txs, setup, setup_end);
    int committed = 0;
    for (const auto& w : workers) committed += w->committed;
    EXPECT_GT(committed, kThreads * kTxPerThread / 4);

    // The final state: the total kept, every committed increment counted.
    const uint64_t reader = db.begin();
    int64_t total = 0;
    for (int64_t a = 1; a <= kAccountCount; ++a) {
      auto row = db.store->read_from_table_or_index(reader, RowID{MVTableId{kAccounts}, a}, false, MVTableId{});
      ASSERT_TRUE(row && *row);
      total += decode(**row)->first;
    }
    EXPECT_EQ(total, kInitialBalance * kAccountCount);
    for (int c = 0; c < kCounterCount; ++c) {
      int increments = 0;
      for (const auto& t : txs) increments += t.end_ts && t.counter == c;
      auto row = db.store->read_from_table_or_index(reader, RowID{MVTableId{kCounters}, c + 1}, false, MVTableId{});
      ASSERT_TRUE(row && *row);
      EXPECT_EQ(decode(**row)->first, increments) << "counter " << c;
    }
    // Every commit wrote one frame that the log reads back.
    const auto img = db.image();
    int writers = 1;
    for (const auto& t : txs) writers += t.end_ts && (!t.writes.empty() || t.unique_key >= 0);
    EXPECT_EQ(img.frames.size(), static_cast<size_t>(writers)) << img.end_reason;
    EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());
  }
}

}  // namespace
}  // namespace mvcc_commit_test
