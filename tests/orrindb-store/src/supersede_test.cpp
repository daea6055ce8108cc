// Supersede: the rows of one supersession, the link written into the new
// grain's content, the refusals that change nothing, and a failure inside
// the transaction that leaves the old grain live.
#include <fmt/format.h>

#include "orrindb-core/fact.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::Fact;
using orrindb_core::Hash;

constexpr int64_t kT = 1'700'000'000'000;

Fact fact(std::string s, std::string p, std::string o, int64_t at) {
  Fact f(std::move(s), std::move(p), std::move(o));
  f.common.created_at = at;
  return f;
}

// The counters a refused or failed call must leave alone (or move as said).
struct Counters {
  int64_t seq, op_seq, hlc, term, docs, len;
  friend bool operator==(const Counters&, const Counters&) = default;
};
Counters counters(const OrrinDB& s) {
  return {s.next_seq(), s.next_op_seq(), s.last_hlc(), s.next_term_id(), s.fts_doc_count(), s.fts_total_len()};
}

TEST(StoreSupersede, OneTransactionWritesTheAddBothLinksTheHeadAndTwoLogRows) {
  TempDir dir;
  ManualClock clock;
  auto s = open_store(dir / "m.db", {}, {.io = {}, .clock = clock.fn()});
  ASSERT_TRUE(s);
  auto old = s->add(fact("ada", "knows", "bob", kT));  // an entity relation: it has an osp row
  ASSERT_TRUE(old);
  const Counters before = counters(*s);

  clock.set(kT + 5000);
  Fact next = fact("ada", "knows", "cyd", kT + 100);
  next.common.derived_from = "whatever the caller put here";
  auto h = s->supersede(*old, std::move(next));
  ASSERT_TRUE(h) << h.error().to_string();

  // The hash is that of the grain as stored, linked to the old one.
  Fact expected = fact("ada", "knows", "cyd", kT + 100);
  expected.common.derived_from = old->to_string();
  EXPECT_EQ(*h, expected.serialize_dyn()->hash);
  auto stored = s->get(*h);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get_str("derived_from"), old->to_string());

  const std::string o = old->to_string(), n = h->to_string();
  // svt is the time of the call, not the new grain's created_at.
  EXPECT_EQ(rows_text(*s, "SELECT seq, svt, superseded_by, supersedes FROM grains ORDER BY seq"),
            (std::vector<std::string>{fmt::format("1|{}|{}|", kT + 5000, n), fmt::format("2|||{}", o)}));
  EXPECT_EQ(rows_text(*s, "SELECT seq, cur FROM triples ORDER BY seq"), (std::vector<std::string>{"1|0", "2|1"}));
  EXPECT_EQ(rows_text(*s, "SELECT seq, cur FROM osp ORDER BY seq"), (std::vector<std::string>{"1|0", "2|1"}));
  EXPECT_EQ(rows_text(*s, "SELECT seq, hash FROM heads"), std::vector<std::string>{"2|" + n});
  EXPECT_EQ(rows_text(*s, "SELECT seq, hash, (SELECT term FROM terms WHERE id = o) FROM entity_latest"),
            std::vector<std::string>{"2|" + n + "|cyd"});
  // The add's op 1 and the supersession's op 2, consecutive, both naming
  // the new grain, the second with the larger clock value.
  EXPECT_EQ(rows_text(*s, "SELECT op_seq, op, hash FROM oplog ORDER BY op_seq"),
            (std::vector<std::string>{"1|1|" + o, "2|1|" + n, "3|2|" + n}));
  EXPECT_EQ(rows_text(*s, "SELECT b.hlc > a.hlc FROM oplog a, oplog b WHERE a.op_seq = 2 AND b.op_seq = 3"),
            std::vector<std::string>{"1"});

  // The new grain's document is counted once it is committed; the old one
  // keeps its postings and stays counted.
  EXPECT_EQ(rows_text(*s, "SELECT seq FROM fts_doc ORDER BY seq"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(s->fts_doc_count(), before.docs + 1);
  EXPECT_EQ(s->fts_total_len(), before.len + 3);
  EXPECT_EQ(s->next_seq(), before.seq + 1);
  EXPECT_EQ(s->next_op_seq(), before.op_seq + 2);

  // The old grain stays readable; the latest value is the new one.
  EXPECT_TRUE(s->get(*old));
  auto latest = s->latest("shared", "ada", "knows");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->hash, *h);
}

TEST(StoreSupersede, RefusalsLeaveEveryRowAndCounterAsTheyWere) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  auto a = s->add(fact("ada", "knows", "bob", kT));
  ASSERT_TRUE(a);
  ASSERT_TRUE(s->supersede(*a, fact("ada", "knows", "cyd", kT + 1)));
  const auto rows = table_dump(*s);
  const Counters before = counters(*s);

  const Hash unknown = Hash::of(std::vector<uint8_t>{1, 2, 3});
  struct Case {
    Hash old;
    std::string error;
  };
  for (const Case& c : {Case{unknown, "MEM-E001: grain not found: " + unknown.to_string()},
                        Case{*a, "MEM-E002: already superseded: " + a->to_string()}}) {
    SCOPED_TRACE(c.error);
    auto r = s->supersede(c.old, fact("zed", "knows", "new words", kT + 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(table_dump(*s), rows);
    EXPECT_EQ(counters(*s), before);
    EXPECT_EQ(s->term_lookup("zed").value(), std::nullopt);  // nothing was interned
  }
}

TEST(StoreSupersede, AFailureInsideTheTransactionLeavesTheOldGrainLive) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  auto a = s->add(fact("ada", "knows", "bob", kT));
  ASSERT_TRUE(a);
  // A squatter on the op_seq the supersession will log under: its insert,
  // the last statement of the transaction, fails.
  const Counters before = counters(*s);
  ASSERT_TRUE(s->execute(fmt::format("INSERT INTO oplog(op_seq, hlc, op, hash) VALUES ({}, 0, 9, NULL)",
                                     before.op_seq + 1)));
  const auto rows = table_dump(*s);
  auto r = s->supersede(*a, fact("ada", "knows", "cyd", kT + 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("STO-E001: storage error: UNIQUE constraint failed"))
      << r.error().to_string();
  // Terms and tokens interned by the preparation stay; every other row is
  // as it was, the reserved numbers are gone for good and the text counters
  // did not move.
  auto after = table_dump(*s);
  std::erase_if(after, [](const std::string& r) { return r.starts_with("terms:") || r.starts_with("fts_vocab:"); });
  auto expected = rows;
  std::erase_if(expected, [](const std::string& r) { return r.starts_with("terms:") || r.starts_with("fts_vocab:"); });
  EXPECT_EQ(after, expected);
  EXPECT_EQ(rows_text(*s, "SELECT svt IS NULL FROM grains"), std::vector<std::string>{"1"});
  EXPECT_EQ(s->next_seq(), before.seq + 1);
  EXPECT_EQ(s->next_op_seq(), before.op_seq + 2);
  EXPECT_EQ(s->fts_doc_count(), before.docs);
  EXPECT_EQ(s->fts_total_len(), before.len);

  // The connection is out of the transaction: once the squatter is gone the
  // same supersession goes through.
  ASSERT_TRUE(s->execute("DELETE FROM oplog WHERE op = 9"));
  auto ok = s->supersede(*a, fact("ada", "knows", "cyd", kT + 1));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(rows_text(*s, "SELECT seq, svt IS NULL FROM grains ORDER BY seq"),
            (std::vector<std::string>{"1|0", fmt::format("{}|1", before.seq + 1)}));
}

}  // namespace
