// The facade over a real memory store: recall's two roads and its filters,
// lookups, the writes and their atomicity, the operations still waiting on
// the store, meta warnings, and sound behaviour under exceptions and threads.
#include "orrindb-cal/src/orrindb_facade.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/json_doc.h"
#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;
using orrindb_core::DeserializedGrain;
using orrindb_core::Err;
using orrindb_core::GrainType;
using orrindb_core::OrrinDbError;

std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// (subject, object) of each hit, in order.
std::vector<std::string> objects(const Result<std::vector<SearchHit>>& hits) {
  // A failed recall becomes a single "error: ..." element, so comparing it with the expected list
  // fails and prints the reason. Even an expected empty list can't be mistaken for an error.
  std::vector<std::string> out;
  if (!hits) {
    out.push_back("error: " + hits.error().to_string());
    return out;
  }
  // Only the object is kept, in the order of the hits; a grain without one, such as an event,
  // shows as "-".
  for (const auto& h : *hits) out.push_back(std::string(h.grain.get_str("object").value_or("-")));
  return out;
}

// Each test works on a fresh database file. The helpers report a failed call through EXPECT and
// return a neutral value, because ASSERT can't be used in a function that returns something.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facade_ = open_facade(dir_ / "m.db");
    ASSERT_TRUE(facade_);
  }
  // On failure the test is marked as failed and an all-zero Hash comes back, so the caller goes on
  // without dereferencing an error.
  Hash add(const Json& fields, std::string_view type = "fact") {
    auto h = facade_->cal_add(type, fields);
    EXPECT_TRUE(h) << err(h);
    return h ? *h : Hash{};
  }
  uint64_t count() {
    auto n = facade_->count();
    EXPECT_TRUE(n) << err(n);
    return n ? *n : 0;
  }

  // Declared before facade_ so that it is destroyed after it, once the database is closed.
  store_test::TempDir dir_;
  std::unique_ptr<OrrinDbFacade> facade_;
};

// ---- recall

TEST_F(FacadeTest, RecallNewestFirstFiltersInOrder) {
  // Oldest first; confidences and times spread so each filter drops its own.
  add({{"subject", "ada"}, {"relation", "likes"}, {"object", "tea"}, {"created_at", kT0 + 1}, {"confidence", 0.9}});
  // The low confidence makes this the one fact that the confidence filters drop.
  add({{"subject", "ada"}, {"relation", "likes"}, {"object", "jam"}, {"created_at", kT0 + 2}, {"confidence", 0.2}});
  add({{"subject", "bob"}, {"relation", "owns"}, {"object", "tea"}, {"created_at", kT0 + 3}, {"confidence", 0.9}});
  add({{"subject", "cy"}, {"relation", "likes"}, {"object", "rum"}, {"created_at", kT0 + 4}, {"confidence", 0.6}});
  // Mentions tea and is the newest grain, but it is an event, so it must not appear in any of the
  // fact recalls below.
  add({{"content", "an event about tea"}, {"created_at", kT0 + 5}}, "event");

  // Each case starts from fresh parameters, and set changes only what the case is about; want
  // lists the objects, newest first.
  struct Case {
    const char* name;
    std::function<void(RecallParams&)> set;
    std::vector<std::string> want;
  };
  // Both time bounds keep a fact lying exactly on them, and min_confidence 0.6 keeps rum, which
  // has exactly 0.6. In "filters combine" rum falls to the time bound (kT0 + 4 is after kT0 + 3),
  // bob's tea to the relation and jam to its confidence of 0.2, which leaves ada's tea.
  const std::vector<Case> cases = {
      {"all facts, newest first", [](RecallParams&) {}, {"rum", "tea", "jam", "tea"}},
      {"relation kept exactly", [](RecallParams& p) { p.relation = "likes"; }, {"rum", "jam", "tea"}},
      {"relation is case-sensitive", [](RecallParams& p) { p.relation = "Likes"; }, {}},
      {"object", [](RecallParams& p) { p.object = "tea"; }, {"tea", "tea"}},
      {"since is inclusive", [](RecallParams& p) { p.created_since = kT0 + 3; }, {"rum", "tea"}},
      {"until is inclusive", [](RecallParams& p) { p.created_until = kT0 + 2; }, {"jam", "tea"}},
      {"min confidence", [](RecallParams& p) { p.min_confidence = 0.6; }, {"rum", "tea", "tea"}},
      {"filters combine", [](RecallParams& p) { p.relation = "likes", p.min_confidence = 0.5, p.created_until = kT0 + 3; },
       {"tea"}},
      {"limit", [](RecallParams& p) { p.limit = 2; }, {"rum", "tea"}},
      {"limit 0", [](RecallParams& p) { p.limit = 0; }, {}},
      {"another namespace", [](RecallParams& p) { p.namespace_ = "elsewhere"; }, {}},
  };
  for (const auto& c : cases) {
    RecallParams p;
    // The grain type is what makes these recalls acceptable: without it, and with no subject or
    // text, recall refuses.
    p.grain_type = GrainType::Fact;
    c.set(p);
    auto hits = facade_->recall(p);
    EXPECT_EQ(objects(hits), c.want) << c.name;
    if (hits)
      for (const auto& h : *hits) {
        // Nothing is ranked on this road, so each hit carries the same score and no explanation.
        EXPECT_EQ(h.score, 1.0) << c.name;
        EXPECT_FALSE(h.explanation || h.score_breakdown) << c.name;
        EXPECT_EQ(h.grain.grain_type, GrainType::Fact) << c.name;
      }
  }
}

TEST_F(FacadeTest, RecallAsksTheStoreForFourTimesTheLimit) {
  // Three old "keep" facts under five newer "drop" facts: a limit of 2 asks
  // for the 8 newest and finds two keepers; a limit of 1 asks for the 4
  // newest, all "drop", and finds none.
  for (int i = 0; i < 3; ++i) add(fact("k" + std::to_string(i), "keep", "o" + std::to_string(i), i));
  // Times 10 to 14 put these after the "keep" facts, which have 0 to 2.
  for (int i = 0; i < 5; ++i) add(fact("d" + std::to_string(i), "drop", "x" + std::to_string(i), 10 + i));
  RecallParams p;
  p.grain_type = GrainType::Fact;
  p.relation = "keep";
  p.limit = 2;
  // 2 * 4 = 8 covers the whole store, so the three keepers are found and then cut to the newest
  // two.
  EXPECT_EQ(objects(facade_->recall(p)), (std::vector<std::string>{"o2", "o1"}));
  p.limit = 1;
  // 1 * 4 = 4 reaches only x4 down to x1. An empty answer therefore does not mean that the store
  // has no match.
  EXPECT_EQ(objects(facade_->recall(p)), std::vector<std::string>{});
}

TEST_F(FacadeTest, RecallLimitDefaultsTo16AndStopsAt1000) {
  std::vector<AddBatchItem> items;
  // 1100 facts are more than the cap, so the 1000 seen below comes from the cap and not from
  // running out of grains. The index doubles as the time offset, which makes o1099 the newest.
  for (int i = 0; i < 1100; ++i)
    items.emplace_back("fact", fact("s" + std::to_string(i), "is", "o" + std::to_string(i), i));
  ASSERT_TRUE(facade_->cal_add_batch(items));
  RecallParams p;
  p.grain_type = GrainType::Fact;
  auto hits = facade_->recall(p);
  ASSERT_TRUE(hits) << err(hits);
  EXPECT_EQ(hits->size(), 16u);
  EXPECT_EQ(hits->front().grain.get_str("object"), "o1099");
  // A limit beyond the maximum is cut to 1000, not refused.
  p.limit = 5000;
  hits = facade_->recall(p);
  ASSERT_TRUE(hits) << err(hits);
  EXPECT_EQ(hits->size(), 1000u);
}

TEST_F(FacadeTest, RecallWithoutAnAnchorIsRefused) {
  add(fact("ada", "likes", "tea"));
  // Relation, object and namespace narrow a recall but can't start one. The store holds a matching
  // fact, so the refusal depends on the parameters and not on an empty result.
  for (auto set : std::vector<std::function<void(RecallParams&)>>{
           [](RecallParams&) {}, [](RecallParams& p) { p.relation = "likes"; },
           [](RecallParams& p) { p.object = "tea", p.namespace_ = "shared"; }}) {
    RecallParams p;
    set(p);
    EXPECT_EQ(err(facade_->recall(p)),
              "VAL-E001: validation error: RECALL needs a subject filter, a free-text (LIKE) query, or a specific "
              "grain type with RECENT/LIMIT");
  }
}

TEST_F(FacadeTest, RecallHybridRoadBySubjectAndByText) {
  add(fact("ada", "likes", "green tea", 1));
  add(fact("ada", "lives_in", "paris", 2));
  add(fact("bob", "likes", "strong coffee", 3));
  // The same object as ada's, but in another namespace: it must stay out of recalls that name no
  // namespace, and it is the one hit once "team" is asked for.
  add(fact("cy", "likes", "green tea", 4, "team"));

  RecallParams p;
  p.subject = "ada";
  EXPECT_EQ(objects(facade_->recall(p)), (std::vector<std::string>{"paris", "green tea"}));
  // The store's structural leg takes the relation; it is not filtered again.
  p.relation = "likes";
  EXPECT_EQ(objects(facade_->recall(p)), std::vector<std::string>{"green tea"});
  // live_only has no say on this road.
  p.exclude_superseded = false;
  EXPECT_EQ(objects(facade_->recall(p)), std::vector<std::string>{"green tea"});

  RecallParams q;
  // The text alone is enough to start a recall; neither subject nor grain type is set.
  q.query_text = "coffee";
  auto hits = facade_->recall(q);
  EXPECT_EQ(objects(hits), std::vector<std::string>{"strong coffee"});
  ASSERT_TRUE(hits && hits->size() == 1);
  EXPECT_EQ((*hits)[0].score, 1.0);
  // The tuning values reach the store without changing what a store
  // without an embedder finds.
  q.query_text = "tea";
  q.diversity = 0.5f;
  q.query_expansion = true;
  q.rerank = RerankSettings{};
  // One hit and not two: cy's green tea in "team" matches the text as well but lies outside the
  // namespace searched.
  EXPECT_EQ(objects(facade_->recall(q)), std::vector<std::string>{"green tea"});
  q.namespace_ = "team";
  EXPECT_EQ(objects(facade_->recall(q)), std::vector<std::string>{"green tea"});
  q.grain_type = GrainType::Event;
  // The grain type still filters what the text search finds: both tea grains are facts, so asking
  // for events leaves nothing.
  EXPECT_EQ(objects(facade_->recall(q)), std::vector<std::string>{});
}

TEST(FacadeNamespace, RecallFallsBackToTheDefaultThenShared) {
  store_test::TempDir dir;
  const std::string path = dir / "m.db";
  {
    // Scoped so that this facade is closed before the loop opens the same file with other
    // defaults.
    auto f = open_facade(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->cal_add("fact", fact("a", "in", "shared-ns")));
    ASSERT_TRUE(f->cal_add("fact", fact("a", "in", "team-ns", 1, "team")));
  }
  RecallParams p;
  p.grain_type = GrainType::Fact;
  // Each row is the facade's default namespace, the one named in the recall and the expected
  // object. A named namespace wins over the default, and with neither the recall uses "shared".
  for (auto [default_ns, named, want] : std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>,
                                                               std::string>>{{std::nullopt, std::nullopt, "shared-ns"},
                                                                             {"team", std::nullopt, "team-ns"},
                                                                             {"team", "shared", "shared-ns"}}) {
    auto f = open_facade(path, default_ns);
    ASSERT_TRUE(f);
    // Without a default this reports nullopt and not "shared"; the fallback is applied only when
    // recalling.
    EXPECT_EQ(f->default_namespace(), default_ns);
    EXPECT_EQ(f->active_user(), std::nullopt);
    p.namespace_ = named;
    EXPECT_EQ(objects(f->recall(p)), std::vector<std::string>{want});
  }
}

// ---- lookups and writes

TEST_F(FacadeTest, LookupsByHash) {
  const Hash h = add(fact("ada", "likes", "tea"));
  // The hash of three bytes that were never stored: well formed, but unknown to the store.
  const Hash unknown = Hash::of(std::vector<uint8_t>{1, 2, 3});
  // The result is compared directly with the bool, so an error equals neither true nor false and
  // can't pass for "does not exist".
  EXPECT_EQ(facade_->exists(h), true);
  EXPECT_EQ(facade_->exists(unknown), false);
  auto g = facade_->get(h);
  // Two levels: the call may fail, and a successful call may still hold no grain. Both have to be
  // checked before the grain is used.
  ASSERT_TRUE(g && *g) << err(g);
  EXPECT_EQ((*g)->hash, h);
  EXPECT_EQ((*g)->get_str("object"), "tea");
  // The store's MEM-E001 is absence here.
  g = facade_->get(unknown);
  ASSERT_TRUE(g) << err(g);
  EXPECT_FALSE(*g);
  EXPECT_EQ(count(), 1u);
  // Any other failure of the store passes through.
  ASSERT_TRUE(facade_->with_store("drop", [](orrindb_store::OrrinDB& s) -> Result<void> {
    // Dropping the table makes the next lookup fail for a reason other than a missing grain, so it
    // must not be turned into absence.
    if (auto r = s.execute("DROP TABLE grains"); !r) return Err(std::move(r.error()));
    return {};
  }));
  EXPECT_TRUE(err(facade_->get(h)).starts_with("STO-E001: storage error: ")) << err(facade_->get(h));
}

TEST_F(FacadeTest, BatchBuildsEverythingBeforeItWritesAnything) {
  add(fact("ada", "likes", "tea"));
  // The faulty item comes last, with the unknown type "facts", so a batch that wrote as it built
  // would already have stored the first two.
  const std::vector<AddBatchItem> bad = {
      {"fact", fact("b1", "is", "x")}, {"event", Json{{"content", "hello"}}}, {"facts", fact("b3", "is", "y")}};
  auto r = facade_->cal_add_batch(bad);
  // The batch reports the same text as a single add of the faulty item; nothing is added about its
  // position.
  EXPECT_EQ(err(r), err(facade_->cal_add("facts", fact("b3", "is", "y"))));
  EXPECT_TRUE(err(r).starts_with("VAL-E001: validation error: unknown grain type: 'facts'")) << err(r);
  EXPECT_EQ(count(), 1u);

  // An empty batch succeeds and returns no hashes.
  auto none = facade_->cal_add_batch({});
  ASSERT_TRUE(none) << err(none);
  EXPECT_TRUE(none->empty());

  const std::vector<AddBatchItem> good = {{"fact", fact("b1", "is", "x", 1)},
                                          {"event", Json{{"content", "hello"}, {"created_at", kT0}}},
                                          {"fact", fact("b3", "is", "y", 3)}};
  auto hashes = facade_->cal_add_batch(good);
  ASSERT_TRUE(hashes) << err(hashes);
  ASSERT_EQ(hashes->size(), 3u);
  const std::vector<std::pair<GrainType, std::string>> want = {
      {GrainType::Fact, "x"}, {GrainType::Event, "-"}, {GrainType::Fact, "y"}};
  // The hashes come back in the order of the items, whatever their types; a caller can match them
  // by index.
  for (size_t i = 0; i < 3; ++i) {
    auto g = facade_->get((*hashes)[i]);
    ASSERT_TRUE(g && *g) << i;
    EXPECT_EQ((*g)->grain_type, want[i].first) << i;
    EXPECT_EQ((*g)->get_str("object").value_or("-"), want[i].second) << i;
  }
  // The one fact from the start and the three of the good batch; the refused batch added nothing.
  EXPECT_EQ(count(), 4u);
}

TEST_F(FacadeTest, RefusedSingleWritesStoreNothing) {
  // The expected text is taken from build_grain itself, so the facade has to pass a build error on
  // unchanged. The first grain lacks fields, the second is an array where an object is needed.
  EXPECT_EQ(err(facade_->cal_add("fact", Json{{"subject", "ada"}})),
            err(orrindb_cal::build_grain("fact", Json{{"subject", "ada"}})));
  EXPECT_EQ(err(facade_->cal_add("fact", Json::array())), err(orrindb_cal::build_grain("fact", Json::array())));
  EXPECT_EQ(count(), 0u);
}

TEST_F(FacadeTest, AddWithOptionsKeepsTheDefaultBody) {
  AddOptions options;
  // Both options are switched on, yet the grain is simply added: no extraction, no warnings. The
  // refusal text is also that of a plain cal_add.
  options.extract_event_date = true;
  options.auto_relate = true;
  auto bad = facade_->cal_add_with_options("nope", fact("a", "b", "c"), options);
  EXPECT_EQ(err(bad), err(facade_->cal_add("nope", fact("a", "b", "c"))));
  auto ok = facade_->cal_add_with_options("fact", fact("a", "b", "c"), options);
  ASSERT_TRUE(ok) << err(ok);
  EXPECT_TRUE(ok->extraction_warnings.empty());
  EXPECT_EQ(ok->extracted_count, 0u);
  EXPECT_EQ(facade_->exists(ok->hash), true);
}

TEST_F(FacadeTest, DefaultBodiesOfTheInterface) {
  // Used through the const interface type, so these calls must be available without write access
  // to the facade.
  const CalStoreFacade& f = *facade_;
  const CalCapabilities caps = f.describe_capabilities();
  EXPECT_EQ(caps.cal_version, 1);
  EXPECT_EQ(caps.conformance_level, 2);
  EXPECT_EQ(caps.supported_statements,
            (std::vector<std::string>{"RECALL", "EXISTS", "ASSEMBLE", "HISTORY", "EXPLAIN", "DESCRIBE", "BATCH",
                                      "COALESCE", "ADD", "SUPERSEDE", "ACCUMULATE", "REVERT", "FORGET", "PURGE",
                                      "DROP", "DEFINE", "RUN"}));
  EXPECT_EQ(caps.max_sources, 8);
  EXPECT_EQ(caps.max_let_bindings, 5);
  EXPECT_EQ(caps.max_budget_tokens, 100000u);
  EXPECT_TRUE(f.describe_grain_types().empty());
  EXPECT_TRUE(f.describe_fields(GrainType::Skill).empty());

  const std::vector<std::string> three = {"a", "b", "c"};
  // Without a reranker the passages keep their order, given as indexes into the input; no passages
  // give no indexes.
  EXPECT_EQ(f.rerank_passages("q", three), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(f.rerank_passages("q", {}), std::vector<size_t>{});

  // The facade refuses these with an error instead of reporting success for something it did not
  // do.
  const std::string destructive = "SYS-E001: internal error: destructive operations not available";
  EXPECT_EQ(err(f.cal_forget_user("u")), destructive);
  EXPECT_EQ(err(f.cal_forget_scope("s")), destructive);
  EXPECT_EQ(err(f.cal_purge_stale(std::nullopt, 30, 1000)), destructive);
  AccumulateTarget target;
  EXPECT_EQ(err(f.cal_accumulate("fact", target, {}, Json::object(), "why")),
            "SYS-E001: internal error: accumulate not available");
}

// What the facade answers while the store lacks the operation.
TEST_F(FacadeTest, OperationsWaitingOnTheStore) {
  const Hash h = add(fact("ada", "likes", "tea"));
  // No forks: ordinary adds keep one live head per entity.
  auto forks = facade_->open_forks();
  ASSERT_TRUE(forks) << err(forks);
  EXPECT_TRUE(forks->empty());
  // Building still comes first: a refused grain never reaches the store.
  EXPECT_TRUE(err(facade_->cal_supersede(h, "nope", Json::object())).starts_with("VAL-E001"));
  facade_->note_assembly_budget(true);
  facade_->note_assembly_budget(false);

  // Neither the refused supersession nor the budget notes stored anything.
  EXPECT_EQ(count(), 1u);
}

TEST_F(FacadeTest, SupersedeAndDelete) {
  const Hash old = add(fact("ada", "likes", "tea", 1));
  Json fields = fact("ada", "likes", "rum", 2);
  const Hash unknown = Hash::of(std::vector<uint8_t>{7});
  // Here MEM-E001 stays an error, unlike in get(), which turns it into an empty result: there is
  // nothing to supersede.
  EXPECT_EQ(err(facade_->cal_supersede(unknown, "fact", fields)), "MEM-E001: grain not found: " + unknown.to_string());
  // The successor's derived_from is its predecessor, whatever the fields say,
  // and its hash is that of the grain as stored.
  fields["derived_from"] = "somewhere else";
  auto h = facade_->cal_supersede(old, "fact", fields);
  ASSERT_TRUE(h) << err(h);
  // Rebuilds the expected grain with the predecessor's hash in place of the caller's "somewhere
  // else". Equal hashes then show that the facade replaced the field before hashing and did not
  // patch it afterwards.
  fields["derived_from"] = old.to_string();
  auto as_stored = build_grain("fact", fields);
  ASSERT_TRUE(as_stored);
  EXPECT_EQ(*h, as_addable(*as_stored).serialize_dyn()->hash);
  auto g = facade_->get(*h);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->get_str("derived_from"), old.to_string());
  // A grain can be superseded once; a further change has to start from its successor. The refused
  // "gin" is not stored, so the count stays at 2.
  EXPECT_EQ(err(facade_->cal_supersede(old, "fact", fact("ada", "likes", "gin", 3))),
            "MEM-E002: already superseded: " + old.to_string());
  EXPECT_EQ(count(), 2u);

  RecallParams p;
  p.grain_type = GrainType::Fact;
  // By default only the current version is recalled; with exclude_superseded off, the old one is
  // listed after it.
  EXPECT_EQ(objects(facade_->recall(p)), std::vector<std::string>{"rum"});
  p.exclude_superseded = false;
  EXPECT_EQ(objects(facade_->recall(p)), (std::vector<std::string>{"rum", "tea"}));

  ASSERT_TRUE(facade_->cal_delete(*h));
  EXPECT_EQ(facade_->exists(*h), false);
  g = facade_->get(*h);
  EXPECT_TRUE(g && !*g);
  // Deleting twice is an error, although get() on the same hash just reports nothing.
  EXPECT_EQ(err(facade_->cal_delete(*h)), "MEM-E001: grain not found: " + h->to_string());
}

TEST_F(FacadeTest, AddIfNovel) {
  auto first = facade_->cal_add_if_novel("fact", fact("ada", "likes", "tea", 1));
  ASSERT_TRUE(first) << err(first);
  EXPECT_TRUE(first->inserted);
  // The same current value, however else the grain differs: nothing stored.
  Json again = fact("ada", "likes", "tea", 2);
  // The time and the confidence differ from the first grain, so its own hash would differ too;
  // what decides is the namespace's current value for the same subject and relation.
  again["confidence"] = 0.4;
  auto second = facade_->cal_add_if_novel("fact", again);
  ASSERT_TRUE(second) << err(second);
  // The hash returned is that of the grain already stored, not of the one offered, so the caller
  // can use it for lookups.
  EXPECT_EQ(*second, (NovelAdd{.hash = first->hash, .inserted = false}));
  EXPECT_EQ(count(), 1u);
  // Another object is stored; a grain without a triple always is.
  auto other = facade_->cal_add_if_novel("fact", fact("ada", "likes", "rum", 3));
  ASSERT_TRUE(other) << err(other);
  EXPECT_TRUE(other->inserted);
  // The same content twice, one second apart in created_at: with no subject, relation and object
  // to compare, both are inserted.
  for (int i = 0; i < 2; ++i) {
    auto ev = facade_->cal_add_if_novel("event", Json{{"content", "hello"}, {"created_at", kT0 + 10 + i}});
    ASSERT_TRUE(ev) << err(ev);
    EXPECT_TRUE(ev->inserted);
  }
  // Tea, rum and the two events; the repeated tea is missing from the sum.
  EXPECT_EQ(count(), 4u);
  EXPECT_TRUE(err(facade_->cal_add_if_novel("nope", Json::object())).starts_with("VAL-E001"));
}

// The store's chain, newest first, each version naming its successor.
TEST_F(FacadeTest, HistoryFollowsSupersessions) {
  // An entity without any history gives an empty list, not an error.
  auto none = facade_->get_history("shared", "ada", "likes");
  ASSERT_TRUE(none) << err(none);
  EXPECT_TRUE(none->empty());
  const Hash a = add(fact("ada", "likes", "tea", 1));
  auto b = facade_->cal_supersede(a, "fact", fact("ada", "likes", "rum", 2));
  ASSERT_TRUE(b) << err(b);
  auto chain = facade_->get_history("shared", "ada", "likes");
  ASSERT_TRUE(chain) << err(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].hash, *b);
  EXPECT_EQ((*chain)[0].object, "rum");
  // The newest version has no successor; each older one names the next newer, as the last check of
  // this group shows for the first fact.
  EXPECT_EQ((*chain)[0].superseded_by, std::nullopt);
  EXPECT_EQ((*chain)[1].hash, a);
  EXPECT_EQ((*chain)[1].object, "tea");
  EXPECT_EQ((*chain)[1].created_at, kT0 + 1);
  EXPECT_EQ((*chain)[1].superseded_by, *b);

  // A forgotten version ends the chain at the gap.
  auto c = facade_->cal_supersede(*b, "fact", fact("ada", "likes", "gin", 3));
  ASSERT_TRUE(c) << err(c);
  ASSERT_TRUE(facade_->cal_delete(*b));
  chain = facade_->get_history("shared", "ada", "likes");
  ASSERT_TRUE(chain) << err(chain);
  // The oldest fact was not deleted, but the walk back from c stops at the missing b and never
  // gets to it.
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ(chain->front().hash, *c);
}

TEST_F(FacadeTest, MetaWarningsInEveryForm) {
  // Four ways of noting a warning: a CalError is filed under "template", a plain text under "saved
  // query", a store error under the kind given with the name "*", and the last form names both
  // kind and name. The warnings are kept in the order they were noted.
  facade_->note_meta_warning("brief", CalError::template_not_found("base"));
  facade_->note_meta_warning("weekly", std::string_view("query body too large (8193 bytes, max 8192)"));
  facade_->note_meta_warning("templates", OrrinDbError::storage("disk I/O error"));
  facade_->note_meta_warning("saved query", "x", JsonReadError{.message = "expected value", .line = 1, .column = 1});
  const std::string tail = "; it is not available in this process and will be lost if you overwrite it";
  EXPECT_EQ(facade_->meta_warnings(),
            (std::vector<std::string>{
                "template \"brief\" is in the file but could not be loaded (CAL-E045: Template \"base\" not found)" +
                    tail,
                "saved query \"weekly\" is in the file but could not be loaded (query body too large (8193 bytes, "
                "max 8192))" +
                    tail,
                "templates \"*\" is in the file but could not be loaded (STO-E001: storage error: disk I/O error)" +
                    tail,
                "saved query \"x\" is in the file but could not be loaded (expected value at line 1 column 1)" +
                    tail}));
}

// ---- sound behaviour

TEST_F(FacadeTest, AnExceptionUnderTheStoreLockLeavesTheFacadeUsable) {
  add(fact("ada", "likes", "tea"));
  // Thrown inside an open transaction: the lock is released, the
  // transaction rolled back, and the error is a value.
  auto r = facade_->with_store("probe", [](orrindb_store::OrrinDB& s) -> Result<void> {
    // If BEGIN itself fails, the probe returns success and the check on the error text fails, so
    // the test can't pass without a transaction having been open.
    if (!s.execute("BEGIN")) return {};
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(err(r), "SYS-E001: internal error: probe: boom");
  // An int is not a std::exception and has no message, so it needs its own catch and gets a fixed
  // text.
  auto odd = facade_->with_store("probe", [](orrindb_store::OrrinDB&) -> Result<int> { throw 42; });
  EXPECT_EQ(err(odd), "SYS-E001: internal error: probe: unknown exception");
  // The next write opens its own transaction and commits.
  add(fact("bob", "likes", "rum"));
  EXPECT_EQ(count(), 2u);
  // And another thread can take the lock.
  std::thread t([&] { EXPECT_EQ(facade_->exists(Hash{}), false); });
  // A lock still held after the exceptions would keep the other thread waiting, and this join with
  // it.
  t.join();
}

TEST_F(FacadeTest, ThreadsShareOneFacade) {
  // Kept as constants because the final count is computed from them.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The subject is unique per thread and step, for example "t2-7", so the recall below can
        // only find what this very step wrote.
        const std::string s = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Steps 0, 5, 10, 15 and 20 write two facts as a batch, so batches and single adds from
        // different threads overlap.
        if (i % 5 == 0) {
          const std::vector<AddBatchItem> two = {{"fact", fact(s, "a", "x")}, {"fact", fact(s, "b", "y")}};
          EXPECT_TRUE(facade_->cal_add_batch(two));
        } else {
          EXPECT_TRUE(facade_->cal_add("fact", fact(s, "a", "x")));
        }
        RecallParams p;
        p.subject = s;
        auto hits = facade_->recall(p);
        // A thread has to see its own write at once, whatever the others are doing in between.
        EXPECT_TRUE(hits && !hits->empty()) << s;
      }
    });
  for (auto& t : threads) t.join();
  // Per thread 20 single adds and 5 batches of two make 30 grains, that is 25 + 5; four threads
  // give 120. A lost or doubled write would change the sum.
  EXPECT_EQ(count(), static_cast<uint64_t>(kThreads * (kEach + kEach / 5)));
}

}  // namespace
}  // namespace orrindb_cal
