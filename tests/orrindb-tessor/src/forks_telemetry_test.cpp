// Open forks and usage statistics through the adapter, on real memories:
// forks come from bundle-style imports (the only road to several heads),
// statistics from recalls that are still buffered when the engine reads.
#include <gtest/gtest.h>

#include "orrindb-core/fact.h"
#include "orrindb-store/src/telemetry.h"
#include "orrindb-tessor/src/borrowed_substrate.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;

class ForksTelemetryTest : public AdapterTest {
 protected:
  // One more head of (ns, subject, relation), as a bundle import stores it.
  std::string import_head(const std::string& ns, const std::string& subject, const std::string& relation,
                          const std::string& object, int64_t at) {
    orrindb_core::Fact f(subject, relation, object);
    f.common.namespace_ = ns;
    f.common.created_at = kT0 + at;
    auto enc = f.serialize_dyn();
    EXPECT_TRUE(enc) << enc.error().to_string();
    with_store([&](OrrinDB& s) { return s.insert_blob(enc->blob, enc->hash, orrindb_store::OpCode::Add, at + 1); });
    return enc->hash.to_string();
  }
};

TEST_F(ForksTelemetryTest, HeadsDropTheEngineNamespaceAndFilterExactly) {
  const std::string s1 = add(fact("alice", "works_at", "acme", 1));
  const std::string s2 = import_head("shared", "alice", "works_at", "globex", 2);
  const std::string w1 = add(fact("bob", "lives_in", "oslo", 3, "work"));
  const std::string w2 = import_head("work", "bob", "lives_in", "rome", 4);
  add(fact("t1", "state", "{}", 5, "tessor"));
  import_head("tessor", "t1", "state", "[]", 6);
  add(fact("cy", "likes", "tea", 7));  // one head only: no fork

  BorrowedSubstrate sub(*facade_);
  auto all = sub.heads(std::nullopt);
  ASSERT_TRUE(all) << err(all);
  ASSERT_EQ(all->size(), 2u);
  auto shared = sub.heads("shared");
  ASSERT_TRUE(shared) << err(shared);
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ(shared->front().entity, "alice/works_at");
  // The store's order: newest first.
  EXPECT_EQ(shared->front().hashes, (std::vector<std::string>{s2, s1}));
  auto work = sub.heads("work");
  ASSERT_TRUE(work && work->size() == 1) << err(work);
  EXPECT_EQ(work->front().entity, "bob/lives_in");
  EXPECT_EQ(work->front().hashes, (std::vector<std::string>{w2, w1}));
  EXPECT_TRUE(sub.heads("Shared")->empty());
  EXPECT_TRUE(sub.heads("tessor")->empty());
}

TEST_F(ForksTelemetryTest, TelemetryAbsentWhenOff) {
  add(fact("ada", "city", "paris"));
  auto t = BorrowedSubstrate(*facade_).telemetry(std::nullopt);
  ASSERT_TRUE(t) << err(t);
  EXPECT_FALSE(*t);
}

TEST_F(ForksTelemetryTest, TelemetryFlushesBufferedRecallsBeforeEachRead) {
  reopen(TelemetryMode::Aggregate);
  const std::string a = add(fact("ada", "city", "paris", 1));
  add(fact("bob", "city", "rome", 2, "work"));
  with_store([](OrrinDB& s) { return s.recall("shared", "ada", std::nullopt, 5); });
  with_store([](OrrinDB& s) { return s.recall("work", "bob", std::nullopt, 5); });
  with_store([](OrrinDB& s) { return s.recall("shared", "nobody-known", std::nullopt, 5); });
  // Nothing flushed yet: the engine's read must see the buffered recalls.
  auto buffered = with_store(
      [](OrrinDB& s) -> orrindb_core::Result<size_t> { return s.telemetry()->event_buffer().size(); });
  ASSERT_TRUE(buffered);
  EXPECT_EQ(*buffered, 2u);

  BorrowedSubstrate sub(*facade_);
  auto shared = sub.telemetry("shared");
  ASSERT_TRUE(shared && *shared) << err(shared);
  ASSERT_EQ((*shared)->access.size(), 1u);
  EXPECT_EQ((*shared)->access[0].hash, a);
  EXPECT_EQ((*shared)->access[0].recall_count, 1);
  for (const auto& q : (*shared)->queries) EXPECT_GE(q.run_count, 1);
  // No budget row yet.
  EXPECT_EQ((*shared)->budget_samples, 0);
  EXPECT_EQ((*shared)->budget_overflows, 0);

  auto all = sub.telemetry(std::nullopt);
  ASSERT_TRUE(all && *all) << err(all);
  EXPECT_EQ((*all)->access.size(), 2u);
  EXPECT_GE((*all)->queries.size(), (*shared)->queries.size());

  for (bool overflowed : {true, false})
    with_store([&](OrrinDB& s) { return s.telemetry()->note_budget(s.runtime(), overflowed); });
  auto budget = sub.telemetry("elsewhere");
  ASSERT_TRUE(budget && *budget) << err(budget);
  EXPECT_TRUE((*budget)->access.empty());
  EXPECT_EQ((*budget)->budget_samples, 2);  // one row for the whole memory
  EXPECT_EQ((*budget)->budget_overflows, 1);
}

}  // namespace
}  // namespace orrindb_tessor
