// A writer process killed at random points of a workload: the files it
// leaves open here and in sqlite3, pass both integrity checks and hold
// exactly the transactions committed before the kill.
#include <gtest/gtest.h>

#include "btree_write_test_harness.h"
#include "tests/quarn_core/killed_writer.h"
#include "quarn_core/storage/btree_integrity.h"

namespace btree_write_test {
namespace {

constexpr size_t kOpsPerTx = 40;
constexpr size_t kTxs = 30;

struct Op {
  enum Kind { Put, Erase } kind;
  int64_t rowid, a;
  std::string b;
};

// The workload is a function of the seed and the model, so the test can
// replay any prefix of it without a database.
Op next_op(std::mt19937_64& rng, const Model& m) {
  const int dice = static_cast<int>(rng() % 100);
  static const size_t kLens[] = {0, 5, 40, 300, 1500, 5000};
  if (m.empty() || dice < 55) {
    int64_t rowid = static_cast<int64_t>(rng() % 5000);
    int64_t a = static_cast<int64_t>(rng() % 100);
    return Op{Op::Put, rowid, a, make_text(rng, kLens[rng() % std::size(kLens)])};
  }
  auto it = m.begin();
  std::advance(it, static_cast<long>(rng() % m.size()));
  if (dice < 75) return Op{Op::Put, it->first, 7, make_text(rng, kLens[rng() % std::size(kLens)])};
  return Op{Op::Erase, it->first, 0, {}};
}

void apply_op(Model& m, const Op& op) {
  if (op.kind == Op::Put) m[op.rowid] = {op.a, op.b};
  else m.erase(op.rowid);
}

// The child's workload: reports each commit, and dies where the harness
// chose.
void workload(const fs::path& path, uint32_t t_root, uint32_t i_root, uint64_t seed,
              const killed_writer::Child& child) {
  Db db(path);
  Writer wr(db, t_root, i_root);
  std::mt19937_64 rng(seed);
  db.begin();
  for (size_t op = 0; op < kOpsPerTx * kTxs; ++op) {
    child.before(op);
    Op o = next_op(rng, wr.model);
    Result<void> r = o.kind == Op::Put ? wr.put(o.rowid, o.a, o.b) : wr.erase(o.rowid);
    if (!r) ::_exit(3);
    if ((op + 1) % kOpsPerTx == 0) {
      if (!db.commit()) ::_exit(4);
      child.committed();
      db.begin();
    }
  }
}

TEST(BTreeWriteCrash, KilledWriterLeavesAPrefixOfItsCommits) {
  std::mt19937_64 pick(20261214);
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    fs::path path = dir / "k.db";
    ASSERT_EQ(sqlite(path, "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
                           " CREATE INDEX i ON t(b);"),
              "wal");
    auto r = roots(path);
    const uint64_t seed = pick();
    // Half the rounds die between operations, half at a moment the parent
    // picks, which may fall inside a commit.
    const size_t commits = killed_writer::run(pick, round % 2 == 0, kOpsPerTx * kTxs, [&](const auto& child) {
      workload(path, r.at("t"), r.at("i"), seed, child);
    });

    // A copy for sqlite3, which recovers the log on its own.
    fs::create_directories(dir / "copy");
    for (const char* suffix : {"", "-wal"})
      if (fs::exists(path.string() + suffix))
        fs::copy_file(path.string() + suffix, (dir / "copy" / "k.db").string() + suffix);

    // The committed prefix: the child reported `commits`; a kill inside the
    // next commit may or may not have made it durable.
    std::vector<Model> prefixes(1);
    {
      std::mt19937_64 rng(seed);
      Model m;
      for (size_t op = 0; op < kOpsPerTx * (commits + 1) && op < kOpsPerTx * kTxs; ++op) {
        apply_op(m, next_op(rng, m));
        if ((op + 1) % kOpsPerTx == 0) prefixes.push_back(m);
      }
    }
    std::string here;
    {
      Db db(path);
      ASSERT_TRUE(db.pager->begin_read_tx());
      auto findings = integrity_check(*db.pager, {1, r.at("t"), r.at("i")}, 100);
      ASSERT_TRUE(findings) << findings.error().to_string();
      EXPECT_EQ(format_integrity_check_result(*findings), std::nullopt);
      Writer wr(db, r.at("t"), r.at("i"));
      size_t matched = SIZE_MAX;
      for (size_t k = commits; k < prefixes.size() && k <= commits + 1; ++k) {
        wr.model = prefixes[k];
        auto check = wr.check_against_model();
        ASSERT_TRUE(check) << check.error().to_string();
        if (check->empty()) {
          matched = k;
          break;
        }
      }
      EXPECT_NE(matched, SIZE_MAX) << "round " << round << ": no committed prefix matches (" << commits << " reported)";
      if (matched != SIZE_MAX) here = expected_rows(prefixes[matched]);
      db.pager->end_read_tx();
    }
    fs::path copy = dir / "copy" / "k.db";
    EXPECT_EQ(sqlite(copy, "PRAGMA integrity_check;"), "ok") << "round " << round;
    EXPECT_EQ(sqlite(copy, kRowsQuery), here) << "round " << round;
  }
}

}  // namespace
}  // namespace btree_write_test
