// The engine's own facts on a real memory: recommendation and audit records
// (subject, relation, object text, creation time) and the state fact's chain
// of versions.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "orrindb-tessor/src/engine_grains.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/state_fact.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;
using tessor::GrainSpec;
using tessor::JsonMap;

class EngineWritesTest : public AdapterTest {
 protected:
  // The stored fact behind a hash.
  orrindb_core::DeserializedGrain stored(const std::string& hex) {
    auto g = with_store([&](OrrinDB& s) { return s.get(*Hash::from_hex(hex)); });
    return g ? *g : orrindb_core::DeserializedGrain{};
  }
  std::string put(const GrainSpec& spec) {
    auto h = put_grain(*facade_, spec);
    EXPECT_TRUE(h) << err(h);
    return h ? *h : std::string();
  }
};

// Expected keys from an independent SipHash-1-3 with a zero key: CPython's
// bytes hash under PYTHONHASHSEED=0 (3.11 and later), taken over the object
// text with 0xFF appended:
//   PYTHONHASHSEED=0 python3 -c 'print("%016x" % (hash(b"{}\xff") % 2**64))'
TEST(ContentSubject, MatchesTheSipHashOracle) {
  struct Case {
    std::string object;
    std::string subject;
  };
  const Case cases[] = {
      {"{}", "t5477a4babbc26733"},
      {R"({"B":2,"a":1})", "tcfd56ad3724950f3"},
      {"{\"created_at_ms\":1700,\"x\":\"\xc3\xa9\\\"\\n\",\"y\":[1.5,true,null]}", "tb4869fd0fab64bea"},
      {R"({"n":121})", "t0073a5dbbdb5914e"},  // a key below 2^56: leading zeros kept
  };
  for (const Case& c : cases) EXPECT_EQ(content_subject(c.object), c.subject) << c.object;
}

TEST_F(EngineWritesTest, PutGrainStoresACompactFactInTheEngineNamespace) {
  const GrainSpec spec{"recommendation", "elsewhere",
                       JsonMap{{"a", 1}, {"B", 2}, {"x", "\xc3\xa9\"\n"}, {"y", Json::array({1.5, true, nullptr})}}};
  const std::string h = put(spec);
  ASSERT_EQ(h.size(), 64u);
  const auto g = stored(h);
  EXPECT_EQ(g.get_str("namespace"), "tessor");  // the record's own "elsewhere" is not used
  EXPECT_EQ(g.get_str("relation"), "tessor_recommendation");
  const std::string object = "{\"B\":2,\"a\":1,\"x\":\"\xc3\xa9\\\"\\n\",\"y\":[1.5,true,null]}";
  EXPECT_EQ(g.get_str("object"), object);
  EXPECT_EQ(g.get_str("subject"), content_subject(object));
  EXPECT_EQ(g.get_str("subject")->size(), 17u);
}

TEST_F(EngineWritesTest, RelationOnlyForTheExactKind) {
  for (auto [kind, relation] : {std::pair{"recommendation", "tessor_recommendation"},
                                {"observation", "tessor_audit"},
                                {"Recommendation", "tessor_audit"},
                                {"", "tessor_audit"}}) {
    const std::string h = put({kind, "tessor", {{"kind", kind}}});
    EXPECT_EQ(stored(h).get_str("relation"), relation) << kind;
  }
}

TEST_F(EngineWritesTest, EqualFieldsShareASubjectNotAGrain) {
  // Without a time member each is stamped when stored: equal fields, one
  // subject, two grains.
  const std::string a = put({"observation", "tessor", {{"x", 1}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const std::string b = put({"observation", "tessor", {{"x", 1}}});
  const std::string c = put({"observation", "tessor", {{"x", 2}}});
  EXPECT_NE(a, b);
  EXPECT_EQ(stored(a).get_str("subject"), stored(b).get_str("subject"));
  EXPECT_NE(stored(a).get_str("subject"), stored(c).get_str("subject"));
  // Equal fields and time: the same grain, stored once.
  const uint64_t before = *facade_->count();
  const std::string d = put({"observation", "tessor", {{"at_ms", 7}, {"x", 1}}});
  EXPECT_EQ(put({"observation", "tessor", {{"at_ms", 7}, {"x", 1}}}), d);
  EXPECT_EQ(*facade_->count(), before + 1);
}

TEST_F(EngineWritesTest, CreationTimeFromAnIntegerMember) {
  struct Case {
    const char* name;
    JsonMap fields;
    std::optional<int64_t> want;  // none: stamped when encoded (now)
  };
  const Case cases[] = {
      {"created_at_ms", {{"created_at_ms", 1700}}, 1700},
      {"at_ms alone", {{"at_ms", 1700}}, 1700},
      {"created_at_ms wins", {{"created_at_ms", 5}, {"at_ms", 1700}}, 5},
      {"negative", {{"created_at_ms", -2}}, -2},
      {"text beside at_ms", {{"created_at_ms", "1700"}, {"at_ms", 1700}}, std::nullopt},
      {"float", {{"created_at_ms", 2.5}}, std::nullopt},
      {"beyond 64 bits", {{"created_at_ms", UINT64_MAX}}, std::nullopt},
      {"neither", {{"x", 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const int64_t before = orrindb_core::now_ms();
    const std::string h = put({"observation", "tessor", c.fields});
    const auto at = stored(h).get_i64("created_at");
    ASSERT_TRUE(at) << c.name;
    if (c.want) {
      EXPECT_EQ(*at, *c.want) << c.name;
    } else {
      EXPECT_GE(*at, before) << c.name;
      EXPECT_LE(*at, orrindb_core::now_ms()) << c.name;
    }
  }
}

TEST_F(EngineWritesTest, StateChainNewestReadOldKept) {
  auto none = load_state(*facade_);
  ASSERT_TRUE(none) << err(none);
  EXPECT_TRUE(none->is_null());

  ASSERT_TRUE(store_state(*facade_, Json{{"x", 1}}));
  EXPECT_EQ(*load_state(*facade_), (Json{{"x", 1}}));
  ASSERT_TRUE(store_state(*facade_, Json{{"x", 2}, {"B", Json::array({1})}}));
  ASSERT_TRUE(store_state(*facade_, Json{{"x", 3}}));
  EXPECT_EQ(*load_state(*facade_), (Json{{"x", 3}}));

  // Three versions, each superseding the one before; only the newest live.
  auto chain = with_store([](OrrinDB& s) { return s.history("tessor", "__tessor_state__", "state"); });
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].object, R"({"x":3})");
  EXPECT_EQ((*chain)[1].object, R"({"B":[1],"x":2})");
  EXPECT_EQ((*chain)[2].object, R"({"x":1})");
  EXPECT_FALSE((*chain)[0].superseded_by);
  EXPECT_TRUE((*chain)[1].superseded_by);
  EXPECT_TRUE((*chain)[2].superseded_by);
  // The state fact is no user grain and no recommendation.
  EXPECT_TRUE(grains_of_type(*facade_, "fact", std::nullopt, {})->empty());
  EXPECT_TRUE(grains_of_type(*facade_, "recommendation", std::nullopt, {})->empty());
}

TEST_F(EngineWritesTest, StateObjectNotJsonOrMissing) {
  add(fact("__tessor_state__", "state", "{not json", 1, "tessor"));
  auto bad = load_state(*facade_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("TES-E001 substrate call failed: decode tessor state: "))
      << bad.error().display();
  // A later version replaces the unreadable one.
  ASSERT_TRUE(store_state(*facade_, Json::array({1, 2})));
  EXPECT_EQ(*load_state(*facade_), Json::array({1, 2}));
}

}  // namespace
}  // namespace orrindb_tessor
