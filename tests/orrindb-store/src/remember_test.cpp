// Add if novel and remember: which grains each stores, what the stored
// grains say, and that a refused remember leaves no grain behind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using orrindb_core::Fact;
using orrindb_core::Hash;
using orrindb_store::FactDraft;
using read_test::hashes_of;
using read_test::hexes;
using read_test::Memory;
using store_test::column0;
using store_test::rows_text;
using store_test::table_dump;

Fact fact(const std::string& o, int64_t at, double confidence = 1.0) {
  Fact f("ada", "likes", o);
  f.common.namespace_ = "ns";
  f.common.created_at = at;
  f.common.confidence = confidence;
  return f;
}

std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

TEST(AddIfNovel, StoresOnlyWhatChangesTheCurrentValue) {
  Memory m;
  auto first = m->add_dyn_if_novel(fact("tea", 1000));
  ASSERT_TRUE(first) << err(first);
  EXPECT_TRUE(first->second);
  EXPECT_TRUE(m->get(first->first)) << "the hash returned is that of the stored blob";

  // The same current object, whatever else differs: nothing is written.
  Fact again = fact("tea", 2000, 0.3);
  again.common.context = orrindb_core::Json{{"why", "asked twice"}};
  again.common.structural_tags = {"dup"};
  const auto before = table_dump(*m);
  auto same = m->add_dyn_if_novel(again);
  ASSERT_TRUE(same) << err(same);
  EXPECT_EQ(*same, std::pair(first->first, false));
  EXPECT_EQ(table_dump(*m), before);

  // o1, o2, o1: after o2 the current value is o2, so o1 is novel again.
  auto rum = m->add_dyn_if_novel(fact("rum", 3000));
  auto tea = m->add_dyn_if_novel(fact("tea", 4000));
  ASSERT_TRUE(rum && tea);
  EXPECT_TRUE(rum->second);
  EXPECT_TRUE(tea->second);
  EXPECT_NE(tea->first, first->first);
  EXPECT_EQ(m->latest("ns", "ada", "likes")->value().hash, tea->first);
  // Another namespace, or an object never stored, is novel.
  Fact elsewhere = fact("tea", 5000);
  elsewhere.common.namespace_ = "other";
  EXPECT_TRUE(m->add_dyn_if_novel(elsewhere)->second);
  EXPECT_TRUE(m->add_dyn_if_novel(fact("never seen before", 6000))->second);

  // Without a triple a grain is always added, so an identical one meets the
  // unique hash like any add.
  orrindb_core::Event e("a note");
  e.common.namespace_ = "ns";
  e.common.created_at = 7000;
  EXPECT_TRUE(m->add_dyn_if_novel(e)->second);
  EXPECT_TRUE(err(m->add_dyn_if_novel(e)).starts_with("STO-E001: storage error:"));
  EXPECT_EQ(*m->count(), 6u);
}

TEST(AddIfNovel, AShortCurrentHashIsAFormatError) {
  Memory m;
  ASSERT_TRUE(m->add_dyn_if_novel(fact("tea", 1000)));
  m.doctor("UPDATE entity_latest SET hash = substr(hash, 1, 31);");
  EXPECT_EQ(err(m->add_dyn_if_novel(fact("tea", 2000))), "FMT-E001: format error: hash requires 32 bytes, got 31");
  // Another object does not match the row and is added.
  EXPECT_TRUE(m->add_dyn_if_novel(fact("rum", 3000)));
}

TEST(Remember, ObservationThenDerivedFactsInOneBatch) {
  Memory m;
  int calls = 0;
  std::string seen;
  auto extractor = [&](std::string_view content) {
    ++calls;
    seen = content;
    return std::vector<FactDraft>{{"ada", "likes", "tea", 1.7}, {"ada", "lives_in", "rome", -0.2},
                                  {"ada", "knows", "bob", 0.5}};
  };
  auto r = m->remember("ns", "ada likes tea and lives in rome", "human", extractor);
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "ada likes tea and lives in rome");
  ASSERT_EQ(r->facts.size(), 3u);

  auto obs = m->get(r->observation);
  ASSERT_TRUE(obs) << err(obs);
  EXPECT_EQ(obs->grain_type, orrindb_core::GrainType::Observation);
  EXPECT_EQ(obs->get_str("observer_type"), "llm");
  EXPECT_EQ(obs->get_str("observer_id"), "human");
  EXPECT_EQ(obs->get_str("namespace"), "ns");
  ASSERT_TRUE(obs->get("context"));
  EXPECT_EQ(*obs->get("context"), (orrindb_core::Json{{"content", "ada likes tea and lives in rome"}}));

  const double want[] = {1.0, 0.0, 0.5};
  for (size_t i = 0; i < 3; ++i) {
    auto f = m->get(r->facts[i]);
    ASSERT_TRUE(f) << err(f);
    EXPECT_EQ(f->get_f64("confidence"), want[i]) << i;
    EXPECT_EQ(f->get_str("derived_from"), r->observation.to_string());
    EXPECT_EQ(f->get_str("source_type"), "derived");
    EXPECT_EQ(f->get_str("namespace"), "ns");
  }
  // One batch: consecutive seqs and log rows, in the order observation,
  // then the facts as proposed.
  EXPECT_EQ(rows_text(*m, "SELECT hash FROM grains ORDER BY seq"),
            hexes({r->observation, r->facts[0], r->facts[1], r->facts[2]}));
  EXPECT_EQ(column0(*m, "SELECT group_concat(op_seq || ':' || op, ',') FROM oplog"),
            std::vector<std::string>{"1:1,2:1,3:1,4:1"});
  // The observation has no projected text: no text and no postings.
  EXPECT_EQ(column0(*m, "SELECT count(*) FROM grains WHERE seq = 1 AND text IS NULL"), std::vector<std::string>{"1"});
  EXPECT_EQ(column0(*m, "SELECT count(*) FROM fts_doc WHERE seq = 1"), std::vector<std::string>{"0"});
  EXPECT_EQ(hashes_of(*m->grains_derived_from(r->observation)), hexes({r->facts[2], r->facts[1], r->facts[0]}));

  // Without an extractor only the observation is stored.
  auto bare = m->remember("ns", "nothing to extract", "python");
  ASSERT_TRUE(bare) << err(bare);
  EXPECT_TRUE(bare->facts.empty());
  EXPECT_EQ(*m->count(), 5u);
}

TEST(Remember, AFailingFactStoresNothing) {
  Memory m;
  auto drafts = std::vector<FactDraft>{{"ada", "likes", "tea", 0.9},
                                       {"ada", "likes", "rum", std::numeric_limits<double>::quiet_NaN()}};
  auto r = m->remember("ns", "ada likes tea", "python", [&](std::string_view) { return drafts; });
  EXPECT_EQ(err(r), "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized");
  EXPECT_EQ(*m->count(), 0u);
  EXPECT_EQ(column0(*m, "SELECT count(*) FROM oplog"), std::vector<std::string>{"0"});

  // So a retry stores the observation once, with every fact.
  drafts.pop_back();
  r = m->remember("ns", "ada likes tea", "python", [&](std::string_view) { return drafts; });
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*m->count(), 2u);
  EXPECT_EQ(column0(*m, "SELECT count(*) FROM grains WHERE gtype = 5"), std::vector<std::string>{"1"});
}

}  // namespace
