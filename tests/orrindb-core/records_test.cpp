/*
 * Tests the concrete record types from building to stored bytes. Several tests fill a record, fix
 * its creation time with at, write it with serialize_dyn, and then look either at the raw stored
 * keys and values or at what deserialize_blob gives back through decode. One test compares the
 * corpus cases with a golden file. Others cover enumeration texts, deep copies, refusal of
 * non-finite floats, and JSON forms with the errors SkillStrategy gives for bad text.
 */
#include <cmath>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/grains.h"
#include "tests/orrindb-core/corpus_cases.h"
#include "tests/orrindb-core/grain_test_util.h"
#include "tests/test_paths.h"

namespace {
using namespace orrindb_core;
using namespace grain_test;

// Writes the record and reads its blob back, so checks on the result see the reader's expanded
// names such as "confidence", while raw_keys on a blob sees stored keys such as "c".
DeserializedGrain decode(const GrainRecord& g) {
  auto s = g.serialize_dyn();
  EXPECT_TRUE(s) << s.error();
  auto d = deserialize_blob(s->blob);
  EXPECT_TRUE(d) << d.error();
  return *std::move(d);
}

// Fixes the creation time on a copy and leaves the caller's record as it was. Without this the
// writer would stamp the current time, and two writes of one record could differ in bytes and
// hash.
template <class G>
G at(G g) {
  g.common.created_at = 1;
  return g;
}

// The reviewed bytes of every record case: a change of stored bytes, and so
// of every content address, fails here.
TEST(Records, GoldenBlobs) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/orrindb-core/data/golden_grains.txt");
  ASSERT_TRUE(in) << "golden_grains.txt";
  std::map<std::string, std::string> golden;
  for (std::string line; std::getline(in, line);) {
    // Each golden line is a case name, a bar and the blob's hex digits; blank lines and lines
    // starting with # are skipped. The split is at the first bar, so "a|0100" becomes golden["a"]
    // = "0100".
    if (line.empty() || line[0] == '#') continue;
    auto bar = line.find('|');
    golden[line.substr(0, bar)] = line.substr(bar + 1);
  }
  size_t checked = 0;
  for (const auto& c : grain_corpus::cases()) {
    auto g = c.grain();
    ASSERT_TRUE(g) << c.name;
    // This must come before the lookup below: operator[] on a missing name would insert an empty
    // entry and so also raise golden.size(), which the count check after the loop relies on.
    ASSERT_TRUE(golden.contains(c.name)) << c.name;
    EXPECT_EQ(to_hex(g->blob), golden[c.name]) << c.name;
    ++checked;
  }
  // Catches the opposite gap, a golden line whose case no longer exists.
  EXPECT_EQ(checked, golden.size());
  // A floor on the count, since an empty case list and an empty golden file would agree with each
  // other.
  EXPECT_GE(checked, 22u);
}

TEST(Records, EnumerationTexts) {
  EXPECT_EQ(as_str(Role::User), "user");
  EXPECT_EQ(as_str(Role::Tool), "tool");
  EXPECT_EQ(as_str(ObservationMode::Realtime), "realtime");
  EXPECT_EQ(as_str(ObservationMode::Batch), "batch");
  EXPECT_EQ(as_str(ObservationScope::Private), "private");
  EXPECT_EQ(as_str(ObservationScope::Public), "public");
  EXPECT_EQ(as_str(GoalState::Satisfied), "satisfied");
  EXPECT_EQ(as_str(GoalState::Failed), "failed");
  EXPECT_EQ(as_str(Priority::Critical), "critical");
  EXPECT_EQ(as_str(Priority::Low), "low");
  EXPECT_EQ(as_str(ToolStatus::Pending), "pending");
  EXPECT_EQ(as_str(ToolStatus::Failed), "failed");
  EXPECT_EQ(as_str(FailureCause::Timeout), "timeout");
  EXPECT_EQ(as_str(FailureCause::ExecutorError), "executor_error");
  EXPECT_EQ(as_str(FailureCause::UserAborted), "user_aborted");
  EXPECT_EQ(as_str(FailureCause::Unknown), "unknown");
  EXPECT_EQ(as_str(ExecutionEnvironment::ServerSideHost), "server_side_host");
  EXPECT_EQ(as_str(ExecutionEnvironment::ClientSideUnattested), "client_side_unattested");
  EXPECT_EQ(as_str(TemporalType::State), "state");
  // Pins numeric values as well as texts: adding an enumerator ahead of Role::Tool or
  // FailureCause::Unknown, or moving either, shifts the number and fails here.
  EXPECT_EQ(static_cast<int>(Role::Tool), 3);
  EXPECT_EQ(static_cast<int>(FailureCause::Unknown), 4);
}

TEST(Records, CommonBuildersAndDefaults) {
  Fact f("a", "b", "c");
  EXPECT_EQ(f.common.confidence, 1.0);
  EXPECT_FALSE(f.common.created_at);
  EXPECT_TRUE(f.common.structural_tags.empty() && f.common.extra_fields.empty() && f.common.content_refs.empty());
  std::vector<std::string> tags = {"x", "x"};
  // Each call to tags replaces the whole list, so {"x", "x"} is gone after the second call. Order
  // and repeats within one list are kept, giving y, z, y. An empty text still counts as set.
  f = std::move(f).tags(tags).tags({"y", "z", "y"}).source_type("").user_id("u").namespace_("");
  EXPECT_EQ(f.common.structural_tags, (std::vector<std::string>{"y", "z", "y"}));
  EXPECT_EQ(f.common.source_type, "");
  EXPECT_EQ(f.common.user_id, "u");
  EXPECT_EQ(f.common.namespace_, "");
  // An empty list clears the tags, and the writer then stores no tag key at all, so the reader
  // finds nothing under "structural_tags".
  f.tags(std::vector<std::string_view>{});
  EXPECT_TRUE(f.common.structural_tags.empty());
  auto d = decode(at(f));
  EXPECT_FALSE(d.get("structural_tags"));
  EXPECT_EQ(d.get_str("namespace"), "");  // present and empty, but no fingerprint
  EXPECT_EQ(d.header.namespace_hash, 0);
  EXPECT_EQ(d.get_str("source_type"), "");
}

TEST(Records, CopiesAreDeep) {
  // The JSON values are reached through a dereference, so a copy that shared the pointee would let
  // the changes below show up in the original. Each assertion therefore looks at the source after
  // the copy was changed.
  Tool t = Tool("t").with_input({{"a", {1, 2}}});
  t.common.context = Json({{"k", "v"}});
  Tool copy = t;
  (*copy.input)["a"].push_back(3);
  (*copy.common.context)["k"] = "w";
  EXPECT_EQ(*t.input, Json({{"a", {1, 2}}}));
  EXPECT_EQ(*t.common.context, Json({{"k", "v"}}));
  Workflow w({"a"});
  w.bindings["x"] = "1";
  Workflow w2 = w;
  w2.bindings["x"] = "2";
  EXPECT_EQ(w.bindings["x"], "1");
}

TEST(Records, OwnFieldRules) {
  // A tool's input text is stored as a text, never parsed.
  auto t = decode(at(Tool("t").with_input_str("{\"a\":1}")));
  EXPECT_EQ(*t.get("input"), "{\"a\":1}");
  // Host executors and calls are not stored.
  Tool host("t");
  host.executor_kind = ExecutorKind::Host;
  host.kind = ToolKind::Call;
  // The four keys left are confidence, creation time, type and tool name; neither setting above
  // adds one.
  EXPECT_EQ(raw_keys(at(host).serialize_dyn()->blob), (std::vector<std::string>{"c", "ca", "t", "tn"}));
  // The definition hash is 32 binary bytes.
  Tool h("t");
  h.transient_definition_hash.emplace();
  h.transient_definition_hash->fill(0xab);
  // c4 marks binary data with a one-byte length, and 20 is that length in hex, 32. The first five
  // characters cover just these two bytes.
  EXPECT_EQ(hex(raw_value(at(h).serialize_dyn()->blob, "tdh")).substr(0, 5), "c4 20");
  // A skill's holder alone brings its proficiency.
  Skill s("n", "d");
  // No proficiency is set here: the stored one is taken from the confidence, so both read back as
  // 0.8. The practice count stays absent because nothing fills it in.
  s.holder_did = "did:h";
  s.common.confidence = 0.8;
  auto sd = decode(at(s));
  EXPECT_EQ(sd.get_f64("proficiency"), 0.8);
  EXPECT_EQ(sd.get_f64("confidence"), 0.8);
  EXPECT_FALSE(sd.get("practice_count"));
  // Empty lists of consent, consensus, reasoning and skills are left out.
  Consent c("did");
  c.witness_dids = {};
  EXPECT_EQ(raw_keys(at(c).serialize_dyn()->blob), (std::vector<std::string>{"c", "ca", "sdid", "t"}));
  // Bindings and retries are sorted by key bytes whatever order produced them.
  Workflow w1({"n"}), w2({"n"});
  // The same four keys go in by two different orders. If insertion order reached the blob, equal
  // workflows would get different content addresses.
  for (const char* k : {"b", "\xc3\xa9", "a", "B"}) w1.bindings[k] = k, w1.retries[k] = 1;
  for (const char* k : {"B", "a", "\xc3\xa9", "b"}) w2.bindings[k] = k, w2.retries[k] = 1;
  EXPECT_EQ(at(w1).serialize_dyn()->blob, at(w2).serialize_dyn()->blob);
  auto wd = decode(at(w1));
  std::vector<std::string> order;
  for (const auto& [k, v] : wd.get("bindings")->items()) order.push_back(k);
  // Byte order, not alphabetical order: B is 42, a is 61, b is 62, and é starts with c3, so
  // capitals come first and accented letters last.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// The bad number sits in a different place in each record: a direct field, a threshold, an array
// inside a tool's input, a tool-use block inside an event, and the shared confidence of a skill.
// The same error must come out through the base-class pointer each time.
TEST(Records, NonFiniteFloatsFailAndLeaveTheRecord) {
  Goal g("g");
  g.progress = NAN;
  Consensus c;
  c.threshold = INFINITY;
  Tool t = Tool("t").with_input({{"x", {1.0, -INFINITY}}});
  Event e("e");
  e.content_blocks = {{ContentBlock::ToolUse{"id", "n", {{"f", NAN}}}}};
  Skill s("s", "d");
  s.practice_count = 1;
  s.common.confidence = NAN;
  const GrainRecord* records[] = {&g, &c, &t, &e, &s};
  for (const GrainRecord* r : records) {
    auto out = r->serialize_dyn();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized");
  }
  // NaN is unequal to itself, so this asks isnan where the next line can compare. A failed write
  // must neither replace the value nor store a creation time in the goal, which was left without
  // one.
  EXPECT_TRUE(std::isnan(*g.progress));
  EXPECT_EQ(*t.input, Json({{"x", {1.0, -INFINITY}}}));
  EXPECT_FALSE(g.common.created_at);
}

TEST(Records, AddableDynInABatch) {
  std::vector<std::unique_ptr<AddableDyn>> batch;
  batch.push_back(std::make_unique<Fact>(at(Fact("a", "b", "c"))));
  batch.push_back(std::make_unique<Observation>(at(Observation("o", "t"))));
  batch.push_back(std::make_unique<Goal>(at(Goal("g"))));
  batch.push_back(std::make_unique<Skill>(at(Skill("s", "d"))));
  // Kept in the same order as the pushes above, since the loop pairs the two by index.
  GrainType types[] = {GrainType::Fact, GrainType::Observation, GrainType::Goal, GrainType::Skill};
  for (size_t i = 0; i < batch.size(); ++i) {
    auto s = batch[i]->serialize_dyn();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hash, Hash::of(s->blob));
    EXPECT_EQ(deserialize_blob(s->blob)->grain_type, types[i]);
    // A second write of the same object must give the same bytes. This holds because at fixed the
    // creation time; with it unset, the clock could move between the two calls.
    EXPECT_EQ(s->blob, batch[i]->serialize_dyn()->blob);
  }
}

TEST(JsonRecords, JsonForms) {
  EXPECT_EQ((ToolAnnotations{}.to_json()), Json({{"read_only", false}, {"destructive", false}, {"idempotent", false}}));
  EXPECT_EQ((TokenUsage{1, 2}.to_json()), Json({{"input_tokens", 1}, {"output_tokens", 2}}));
  // Unset optional counts are left out, not written as null: two given counts make two keys, four
  // make four.
  EXPECT_EQ((TokenUsage{1, 2, 3, 4}.to_json().size()), 4u);
  EXPECT_EQ((SkillStrategy{"c", "w"}.to_json()), Json({{"condition", "c"}, {"workflow", "w"}}));
  EXPECT_EQ((ContentBlock{ContentBlock::ToolResult{"id", "out"}}.to_json()),
            Json({{"type", "tool_result"}, {"tool_use_id", "id"}, {"content", "out"}}));
  EXPECT_EQ((ContentBlock{ContentBlock::ToolUse{"id", "n", {1}}}.to_json()),
            Json({{"type", "tool_use"}, {"id", "id"}, {"name", "n"}, {"input", {1}}}));
  // What a record writes is exactly its JSON form.
  Event e("e");
  e.content_blocks = {{ContentBlock::Text{"t"}}, {ContentBlock::ToolUse{"i", "n", {{"b", 1}, {"a", nullptr}}}},
                      {ContentBlock::ToolResult{"i", "c", false}}};
  // The third count is skipped and the fourth set, so the stored form must omit one key without
  // losing the one after it.
  e.token_usage = TokenUsage{1, 2, std::nullopt, 7};
  auto d = decode(at(e));
  Json blocks = Json::array();
  for (const auto& b : *e.content_blocks) blocks.push_back(b.to_json());
  EXPECT_EQ(*d.get("content_blocks"), blocks);
  EXPECT_EQ(*d.get("token_usage"), e.token_usage->to_json());
  Tool t("t");
  t.annotations = ToolAnnotations{false, true, false};
  EXPECT_EQ(*decode(at(t)).get("annotations"), t.annotations->to_json());
}

// The duplicate-key rows need the text entry point: a parsed Json object holds one value per key,
// so from_json could not see the repeat. An unknown key and a null description are accepted, while
// a missing required field is named in the error.
TEST(JsonRecords, SkillStrategyFromJson) {
  struct Case {
    const char* text;
    std::string result;
  } cases[] = {
      {R"({"condition":"c","workflow":"w"})", "ok"},
      {R"({"condition":"c","workflow":"w","description":null,"extra":1})", "ok"},
      {R"({"workflow":"w"})", "missing field `condition`"},
      {R"({"condition":"c"})", "missing field `workflow`"},
      {R"({"condition":"c","workflow":"w","workflow":"x"})", "duplicate field `workflow`"},
      {R"({"condition":"c","condition":"d"})", "duplicate field `condition`"},
      {R"({"condition":5,"workflow":"w"})", "invalid type: integer `5`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct SkillStrategy"},
      {R"([1,2])", "invalid type: sequence, expected struct SkillStrategy"},
      {R"(null)", "invalid type: null, expected struct SkillStrategy"},
  };
  for (const auto& c : cases) {
    auto s = SkillStrategy::from_json_text(c.text);
    // Success is turned into the text "ok" so that one comparison covers good and bad rows alike.
    EXPECT_EQ(s ? std::string("ok") : s.error(), c.result) << c.text;
  }
  auto full = SkillStrategy::from_json(Json({{"condition", "c"}, {"workflow", "w"}, {"description", "d"}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SkillStrategy{"c", "w", "d"}));
  // Unfinished JSON has only its failure checked, not its message.
  EXPECT_FALSE(SkillStrategy::from_json_text("{"));
}

}  // namespace
