// Forget: a grain leaves every table in one transaction with an op 3 in the
// log; the text counters come down after the commit, never below 0; buffered
// telemetry forgets it too.
#include <fmt/format.h>

#include "orrindb-core/fact.h"
#include "orrindb-core/observation.h"
#include "orrindb-store/src/telemetry.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::Fact;
using orrindb_core::Hash;

constexpr int64_t kT = 1'700'000'000'000;

// Rows of every seq-keyed table that belong to `seq`.
std::vector<std::string> rows_of(OrrinDB& s, int64_t seq) {
  std::vector<std::string> out;
  for (const char* t : {"grains", "triples", "osp", "embeddings", "thread_idx", "fts_post", "fts_doc", "heads",
                        "entity_latest"})
    for (auto& r : rows_text(s, fmt::format("SELECT * FROM {} WHERE seq = {}", t, seq))) out.push_back(t + (": " + r));
  return out;
}

TEST(StoreForget, RemovesEveryRowOfTheGrainAndLogsAForget) {
  read_test::Memory m;
  auto& s = *m;
  Fact f("ada", "knows", "bob");  // an entity relation: an osp row too
  f.common.created_at = kT;
  f.common.extra_fields["session_id"] = "chat-1";
  const Hash a = m.add(f);
  const Hash other = m.fact("shared", "cyd", "likes", "tea", kT + 1);
  ASSERT_TRUE(s.execute("INSERT INTO embeddings(seq, vec) VALUES (1, x'00'), (2, x'01')"));
  ASSERT_EQ(rows_of(s, 1).size(), 9u + 2) << "every table holds the grain (fts_post: three rows)";
  const auto kept = rows_of(s, 2);
  const int64_t docs = s.fts_doc_count(), len = s.fts_total_len(), op_seq = s.next_op_seq();

  ASSERT_TRUE(s.forget(a));
  EXPECT_EQ(rows_of(s, 1), std::vector<std::string>{});
  EXPECT_EQ(rows_of(s, 2), kept);
  EXPECT_EQ(s.fts_doc_count(), docs - 1);
  EXPECT_EQ(s.fts_total_len(), len - 3);
  // The log keeps the add and appends the forget.
  EXPECT_EQ(rows_text(s, "SELECT op_seq, op, hash FROM oplog ORDER BY op_seq"),
            (std::vector<std::string>{"1|1|" + a.to_string(), "2|1|" + other.to_string(),
                                      fmt::format("{}|3|{}", op_seq, a.to_string())}));
  // Terms and vocabulary stay.
  EXPECT_TRUE(s.term_lookup("bob").value());
  EXPECT_EQ(rows_text(s, "SELECT count(*) FROM fts_vocab WHERE term = 'bob'"), std::vector<std::string>{"1"});

  // Twice, or a hash no grain has: not found, and nothing moves.
  const auto rows = table_dump(s);
  for (const Hash& h : {a, Hash::of(std::vector<uint8_t>{7})}) {
    auto r = s.forget(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "MEM-E001: grain not found: " + h.to_string());
    EXPECT_EQ(s.next_op_seq(), op_seq + 1);
    EXPECT_EQ(s.fts_doc_count(), docs - 1);
    EXPECT_EQ(table_dump(s), rows);
  }
}

TEST(StoreForget, ASessionGivenAsBytesLeavesWithItsGrain) {
  // The add files a binary session under its hex text; forget must find the
  // thread row by that same text.
  read_test::Memory m;
  auto& s = *m;
  Fact f("ada", "likes", "tea");
  f.common.created_at = kT;
  f.common.extra_fields["session_id"] = orrindb_core::Json::binary({0xab, 0xcd});
  const Hash a = m.add(f);
  ASSERT_EQ(rows_text(s, "SELECT count(*) FROM thread_idx"), std::vector<std::string>{"1"});
  ASSERT_TRUE(s.forget(a));
  EXPECT_EQ(rows_text(s, "SELECT count(*) FROM thread_idx"), std::vector<std::string>{"0"});
}

TEST(StoreForget, AGrainLeavesEveryTableWhateverRowsItHas) {
  // Forget skips the deletes of tables a grain has no rows in (no subject:
  // no triples or osp; no embedding row): each kind of grain still leaves
  // every table, and the grain kept keeps all of its rows.
  read_test::Memory m;
  auto& s = *m;
  Fact plain("cyd", "likes", "tea");  // not an entity relation: no osp row
  plain.common.created_at = kT + 2;
  const Hash grains[] = {m.event("ns", "we met ada", kT, "chat-1"), m.event("ns", "no session here", kT + 1),
                         m.add(plain)};
  m.fact("shared", "dan", "knows", "eve", kT + 3);
  ASSERT_TRUE(s.execute("INSERT INTO embeddings(seq, vec) VALUES (1, x'00'), (3, x'01'), (4, x'02')"));
  const auto kept = rows_of(s, 4);
  for (const Hash& h : grains) ASSERT_TRUE(s.forget(h));
  for (int64_t seq : {1, 2, 3}) EXPECT_EQ(rows_of(s, seq), std::vector<std::string>{}) << "seq " << seq;
  EXPECT_EQ(rows_of(s, 4), kept);
}

TEST(StoreForget, TakesOnlyTheGrainsOwnThreadRow) {
  // The thread row is found by the grain's namespace and session; rows of
  // the same session, of the same session name in another namespace and of
  // other seqs stay.
  struct Case {
    const char* what;
    int forget;  // index into the grains below
  };
  for (const Case& c : {Case{"a session shared with another grain", 0}, Case{"a session in a second namespace", 2},
                        Case{"a grain without a session", 3}}) {
    SCOPED_TRACE(c.what);
    read_test::Memory m;
    const Hash grains[] = {m.event("ns", "first", kT, "chat-1"), m.event("ns", "second", kT + 1, "chat-1"),
                           m.event("other", "third", kT + 2, "chat-1"), m.event("ns", "fourth", kT + 3)};
    const auto before = rows_text(*m, "SELECT ns, session, seq FROM thread_idx ORDER BY seq");
    ASSERT_EQ(before.size(), 3u);
    ASSERT_TRUE(m->forget(grains[c.forget]));
    std::vector<std::string> expected;
    for (const auto& r : before)
      if (!r.ends_with("|" + std::to_string(c.forget + 1))) expected.push_back(r);
    EXPECT_EQ(rows_text(*m, "SELECT ns, session, seq FROM thread_idx ORDER BY seq"), expected);
  }
}

TEST(StoreForget, TextCountersComeDownByTheDocumentAndStopAtZero) {
  read_test::Memory m;
  auto& s = *m;
  const Hash a = m.fact("shared", "ada", "knows", "bob", kT);          // seq 1, 3 tokens
  const Hash b = m.fact("shared", "ada", "likes", "green tea", kT + 1);  // seq 2, 4 tokens
  // Observations without content have no text and so no document.
  const Hash c = m.add(orrindb_core::Observation("cam-1", "sensor"));    // seq 3
  const Hash d = m.add(orrindb_core::Observation("cam-2", "sensor"));    // seq 4
  ASSERT_EQ(s.fts_doc_count(), 2);
  ASSERT_EQ(s.fts_total_len(), 7);
  struct Step {
    const char* doctor;  // run on the open store, so the counters do not see it
    Hash forget;
    int64_t docs, len;
  };
  for (const Step& st : {
           Step{"DELETE FROM fts_doc WHERE seq = 1", a, 2, 7},          // no document: counters alone
           Step{"UPDATE fts_doc SET len = 1000 WHERE seq = 2", b, 1, 0},  // longer than the total: 0
           Step{"INSERT INTO fts_doc(seq, len) VALUES (3, 5)", c, 0, 0},
           Step{"INSERT INTO fts_doc(seq, len) VALUES (4, 5)", d, 0, 0},  // the count stops at 0 too
       }) {
    SCOPED_TRACE(st.doctor);
    ASSERT_TRUE(s.execute(st.doctor));
    ASSERT_TRUE(s.forget(st.forget));
    EXPECT_EQ(s.fts_doc_count(), st.docs);
    EXPECT_EQ(s.fts_total_len(), st.len);
  }
  EXPECT_EQ(rows_text(s, "SELECT count(*) FROM fts_doc"), std::vector<std::string>{"0"});
}

TEST(StoreForget, AFailedTransactionKeepsTheGrainAndUsesUpItsOpSeq) {
  read_test::Memory m({}, orrindb_store::telemetry::TelemetryMode::Aggregate);
  auto& s = *m;
  const Hash a = m.fact("ns", "ada", "knows", "bob", kT);
  ASSERT_TRUE(s.recall_hybrid_tuned("ns", "ada", std::nullopt, std::nullopt, 5, {}));
  const int64_t op_seq = s.next_op_seq(), docs = s.fts_doc_count();
  ASSERT_TRUE(s.execute(fmt::format("INSERT INTO oplog(op_seq, hlc, op, hash) VALUES ({}, 0, 9, NULL)", op_seq)));
  const auto rows = table_dump(s);
  auto r = s.forget(a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("STO-E001: storage error: UNIQUE constraint failed"))
      << r.error().to_string();
  EXPECT_EQ(table_dump(s), rows);
  EXPECT_EQ(s.next_op_seq(), op_seq + 1);
  EXPECT_EQ(s.fts_doc_count(), docs);
  EXPECT_EQ(s.telemetry()->event_buffer().size(), 1u) << "telemetry is scrubbed only after a commit";
}

TEST(StoreForget, BufferedRecallsThatReturnedTheGrainGoWhole) {
  read_test::Memory m({}, orrindb_store::telemetry::TelemetryMode::Aggregate);
  auto& s = *m;
  const Hash a = m.fact("ns", "ada", "knows", "bob", kT);
  const Hash b = m.fact("ns", "ada", "likes", "tea", kT + 1);
  for (auto rel : {std::optional<std::string_view>{}, std::optional<std::string_view>{"likes"},
                   std::optional<std::string_view>{"knows"}})
    ASSERT_TRUE(s.recall_hybrid_tuned("ns", "ada", rel, std::nullopt, 5, {}));
  ASSERT_EQ(s.telemetry()->event_buffer().size(), 3u);
  ASSERT_TRUE(s.forget(a));
  // The recall of both grains and the one of a alone are gone; b's stays.
  ASSERT_EQ(s.telemetry()->event_buffer().size(), 1u);
  EXPECT_EQ(s.telemetry()->event_buffer().front().top_hashes, std::vector<Hash>{b});
  EXPECT_EQ(s.telemetry()->event_buffer().front().relation, "likes");

  // Telemetry off: nothing to scrub, forget works all the same.
  read_test::Memory off;
  const Hash c = off.fact("ns", "ada", "knows", "bob", kT);
  ASSERT_TRUE(off->forget(c));
  EXPECT_EQ(off->telemetry(), nullptr);
}

}  // namespace
