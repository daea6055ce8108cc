/*
 * Checks how grains are built from a type name and JSON fields, mostly through tables of cases.
 * Accepted input goes through a sink that encodes the finished grain, and the bytes must equal
 * those of a grain put together by hand. Refused input goes to a counting sink that must not be
 * called, and the exact message is compared. The last tests cover deep nesting, the passing on of
 * the sink's result, and the lookup and collecting functions called directly.
 */
#include "orrindb-cal/src/json_build.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orrindb-cal/src/json_build_structured.h"
#include "orrindb-core/deserialize.h"

namespace orrindb_cal {
namespace {

using namespace orrindb_core;

// The value itself doesn't matter as long as both sides of a comparison get the same one. A case
// that sets created_at, such as -5, keeps its own time.
constexpr int64_t kStamp = 1'700'000'000'000;

// Cases are given as text so that JSON keeps its number kinds apart: 1, 1.0 and
// 9223372036854775808 reach the builder as different kinds. Malformed text throws and fails the
// test.
Json parse(std::string_view text) { return Json::parse(text); }

// Encodes a copy of the grain, stamped when it has no creation time of its
// own so that two encodings of equal grains give equal bytes.
struct EncodeSink {
  using Output = SerializedGrain;
  template <class G>
  Result<SerializedGrain> consume(const G& grain) && {
    // The grain arrives as const, so the stamp goes on a copy.
    G copy = grain;
    if (!copy.common.created_at) copy.common.created_at = kStamp;
    return serialize_grain(copy);
  }
};

// Counts its calls and answers with a fixed result.
struct CountingSink {
  using Output = int;
  // A pointer, because the sink is handed over by value and used up by the call, while the test
  // reads the count afterwards.
  int* calls;
  Result<int> answer;
  template <class G>
  Result<int> consume(const G&) && {
    ++*calls;
    return answer;
  }
};

static_assert(GrainSink<EncodeSink> && GrainSink<CountingSink>);

// Used only in failure messages, where two blobs would be unreadable. A blob that can't be decoded
// gives the error text instead, so the message still prints.
std::string decoded(const SerializedGrain& s) {
  auto d = deserialize_blob(s.blob);
  if (!d) return d.error().to_string();
  Json out = Json::object();
  for (const auto& [k, v] : d->fields) out[k] = v;
  return out.dump();
}

// Sends the expected grain through the same sink as the built one, so both get the same stamp and
// encoding. A failure here is recorded without stopping, since a fatal assertion can't be used in
// a function that returns a value. The empty result then makes the comparison fail as well.
SerializedGrain encode(const AnyGrain& g) {
  auto s = std::visit([](const auto& grain) { return EncodeSink{}.consume(grain); }, g);
  EXPECT_TRUE(s) << s.error();
  return s ? *s : SerializedGrain{};
}

// Takes the grain by value, lets the callback change fields directly, and returns it as the
// variant that the tables hold. This lets a whole expected grain be written as one expression
// inside a table row.
template <class G, class F>
AnyGrain with(G g, F&& set) {
  set(g);
  return g;
}

// The object given as text without the named keys: what a grain's context
// holds when every other key is copied there.
Json all_but(std::string_view text, std::initializer_list<std::string_view> dropped) {
  Json o = parse(text);
  // Erasing a key that isn't there does nothing, so a misspelled name in the list shows up only as
  // a mismatch in the encoded bytes.
  for (std::string_view k : dropped) o.erase(std::string(k));
  return o;
}

// The result is an object even for an empty list. From bare braces the JSON library would have to
// guess between an object and an array.
Json object(std::initializer_list<std::pair<const std::string, Json>> entries) {
  Json o = Json::object();
  for (const auto& [k, v] : entries) o[k] = v;
  return o;
}

struct Built {
  std::string type;
  std::string fields;
  AnyGrain expected;
};

// Comparing blobs covers everything the encoder writes, including fields that should have stayed
// unset. A build that fails ends this helper at once and skips the rest of the table, whereas a
// difference in bytes is reported and the loop goes on.
void expect_builds(const std::vector<Built>& cases) {
  for (const auto& c : cases) {
    auto got = build_grain_from_json(c.type, parse(c.fields), EncodeSink{});
    ASSERT_TRUE(got) << c.type << " " << c.fields << ": " << got.error();
    const SerializedGrain want = encode(c.expected);
    EXPECT_EQ(got->blob, want.blob) << c.type << " " << c.fields << "\n got:  " << decoded(*got)
                                    << "\n want: " << decoded(want);
  }
}

struct Refused {
  std::string type;
  std::string fields;
  std::string message;
};

// The error must be of the validation kind and carry the exact text, so rewording a message breaks
// these tables. The counter starts at zero for each case, and it must stay there: a refused grain
// never reaches the sink. The answer 1 is therefore never seen.
void expect_refusals(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    int calls = 0;
    auto got = build_grain_from_json(c.type, parse(c.fields), CountingSink{&calls, 1});
    ASSERT_FALSE(got) << c.type << " " << c.fields;
    EXPECT_TRUE(got.error().is(OrrinDbError::Kind::Validation)) << got.error();
    EXPECT_EQ(got.error().text(), c.message) << c.type << " " << c.fields;
    EXPECT_EQ(calls, 0) << c.type << " " << c.fields;
  }
}

TEST(JsonBuild, GrainsOfEveryType) {
  // The observers include a number, which the typed list skips, while the context keeps the array
  // as it was given. Counts may be negative, and the threshold is not held to the range from 0 to
  // 1.
  const std::string kConsensus = R"({"participating_observers":["a",1,"b"],"threshold":2.5,"agreement_count":-1,
      "dissent_count":3,"dissent_grains":[],"agreed_content":"yes"})";
  // The last three keys go both to typed fields and to the context. The first four go to the grain
  // alone.
  const std::string kConsent = R"({"subject_did":"did:a","user_id":"u","grantee_did":"did:b","scope":"read",
      "is_withdrawal":false,"basis":"contract","jurisdiction":"EU"})";
  // Each row shows which keys become typed fields, which are copied to the context and which do
  // both. Missing data gives a state an empty object, while an explicit null stays null. An
  // observation without an object takes its content as the object. Once an object is given, even
  // an empty string, the content moves to the context. A goal that has only an object uses it as
  // its description too.
  expect_builds({
      // Required texts are kept untrimmed once accepted.
      {"fact", R"({"subject":"  ada ","relation":"likes","object":"tea"})", Fact("  ada ", "likes", "tea")},
      {"event", R"({"content":"hi","subject":"s","object":"o"})", Event("hi").with_subject("s").with_object("o")},
      {"state", R"({})", with(State(), [](State& s) { s.context = Json::object(); })},
      {"state", R"({"data":42})", with(State(), [](State& s) { s.context = 42; })},
      {"state", R"({"data":null})", with(State(), [](State& s) { s.context = nullptr; })},
      // A state's data and the common context share one stored place: the
      // extras join object data (its own entries kept) and never displace it.
      {"state", R"({"data":42,"foo":1,"valid_from":5})", with(State(), [](State& s) {
         // The number 42 can't hold further keys, so valid_from is found nowhere in the result.
         // foo survives because it also has a place among the extra fields.
         s.context = 42;
         s.common.extra_fields["foo"] = 1;
       })},
      {"state", R"({"data":{"a":1,"foo":0},"foo":1,"valid_from":5})", with(State(), [](State& s) {
         // The data already has foo as 0 and keeps it, while the outer foo, 1, goes only to the
         // extra fields. valid_from has no rival and joins the data.
         s.context = object({{"a", 1}, {"foo", 0}, {"valid_from", 5}});
         s.common.extra_fields["foo"] = 1;
       })},
      {"tool", R"({"tool_name":"grep","input":"-r x","content":"out","is_error":"yes","duration_ms":-5})",
       with(Tool("grep").with_input_str("-r x").with_content("out"),
            [](Tool& t) { t.common.context = object({{"duration_ms", -5}}); })},
      {"tool", R"({"tool_name":"grep","input":{"q":[1,2]},"is_error":true,"duration_ms":7})",
       with(Tool("grep").with_input(parse(R"({"q":[1,2]})")), [](Tool& t) {
         // The boolean true and the count 7 are accepted as typed values. In the case before, the
         // string "yes" leaves the flag unset and -5 leaves the duration unset, though -5 is still
         // copied to the context.
         t.is_error = true;
         t.duration_ms = 7;
         t.common.context = object({{"duration_ms", 7}});
       })},
      {"tool", R"({"tool_name":"grep","input":null})", Tool("grep").with_input(Json(nullptr))},
      {"observation", R"({"content":"saw a fox"})", Observation("unknown", "agent").with_object("saw a fox")},
      {"observation", R"({"content":"c","observer_id":"cam","observer_type":"sensor","subject":"s","object":""})",
       with(Observation("cam", "sensor").with_subject("s").with_object(""),
            [](Observation& o) { o.common.context = object({{"content", "c"}}); })},
      // The observed content survives beside the context extras.
      {"observation", R"({"content":"c","object":"o","foo":"bar"})",
       with(Observation("unknown", "agent").with_object("o"), [](Observation& o) {
         o.common.context = object({{"content", "c"}, {"foo", "bar"}});
         o.common.extra_fields["foo"] = "bar";
       })},
      {"goal", R"({"object":"ship it","subject":"team"})", Goal("ship it").with_subject("team").with_object("ship it")},
      {"goal", R"({"description":"d","object":"o","priority":"high"})",
       with(Goal("d").with_object("o"), [](Goal& g) { g.common.context = object({{"priority", "high"}}); })},
      {"reasoning", R"({"conclusion":"c","inference_method":"deduction","premises":["p"]})",
       with(Reasoning(), [](Reasoning& r) {
         // The conclusion is stored twice, the inference method only in its field, and the
         // premises only in the context.
         r.conclusion = "c";
         r.inference_method = "deduction";
         r.common.context = object({{"conclusion", "c"}, {"premises", Json::array({"p"})}});
       })},
      {"consensus", kConsensus, with(Consensus(), [&](Consensus& c) {
         c.participating_observers = {"a", "b"};
         c.threshold = 2.5;
         c.agreement_count = -1;
         c.dissent_count = 3;
         c.agreed_content = "yes";
         c.common.context = all_but(kConsensus, {"threshold"});
       })},
      {"consent", kConsent, with(Consent("did:a").user_id("u"), [&](Consent& c) {
         c.grantee_did = "did:b";
         c.scope = "read";
         c.is_withdrawal = false;
         c.basis = "contract";
         c.jurisdiction = "EU";
         c.common.context = all_but(kConsent, {"subject_did", "user_id", "grantee_did", "scope"});
       })},
  });
}

TEST(JsonBuild, CommonKeys) {
  // A confidence of 0 is a real value and not the same as a missing one, and -0.0 passes the range
  // check because it compares equal to zero. The structural_tags key is read only when there is no
  // tags key at all: with tags set to null, the grain ends up without tags.
  expect_builds({
      {"fact",
       R"({"subject":"a","relation":"b","object":"c","namespace":"ns","user_id":"u","confidence":0.4,
           "source_type":"user","created_at":-5,"importance":3,"embedding_text":"e","derived_from":"d",
           "tags":["x",1,null,"x"]})",
       with(Fact("a", "b", "c").namespace_("ns").user_id("u").source_type("user").tags({"x", "x"}), [](Fact& f) {
         // The tag list drops the number and the null but keeps both copies of "x", in order. None
         // of these common keys shows up in the context.
         f.common.confidence = 0.4;
         f.common.created_at = -5;
         f.common.importance = 3;
         f.common.embedding_text = "e";
         f.common.derived_from = "d";
       })},
      {"fact", R"({"subject":"a","relation":"b","object":"c","confidence":0})",
       with(Fact("a", "b", "c"), [](Fact& f) { f.common.confidence = 0; })},
      {"fact", R"({"subject":"a","relation":"b","object":"c","confidence":-0.0})",
       with(Fact("a", "b", "c"), [](Fact& f) { f.common.confidence = -0.0; })},
      // Values of the wrong kind are passed over; an integer beyond the
      // signed range is no integer; null is absent.
      {"fact",
       R"({"subject":"a","relation":"b","object":"c","confidence":"0.5","created_at":1.7e12,
           "namespace":null,"tags":[1,2],"importance":"high"})",
       Fact("a", "b", "c")},
      {"fact", R"({"subject":"a","relation":"b","object":"c","created_at":9223372036854775808})",
       Fact("a", "b", "c")},
      {"fact", R"({"subject":"a","relation":"b","object":"c","created_at":9223372036854775807})",
       with(Fact("a", "b", "c"), [](Fact& f) { f.common.created_at = INT64_MAX; })},
      {"fact", R"({"subject":"a","relation":"b","object":"c","structural_tags":["t"]})",
       Fact("a", "b", "c").tags({"t"})},
      {"fact", R"({"subject":"a","relation":"b","object":"c","tags":null,"structural_tags":["t"]})", Fact("a", "b", "c")},
      // Only top-level strings are checked for zero bytes.
      {"fact", R"({"subject":"a","relation":"b","object":"c","tags":["x\u0000"]})",
       Fact("a", "b", "c").tags({std::string_view("x\0", 2)})},
      // foo lands in both places, valid_from in the context only, the type
      // keys and a given context in neither; context_data, which only a state
      // reads, stays with a fact as an extra field.
      {"fact", R"({"subject":"a","relation":"b","object":"c","foo":1,"valid_from":5,"context_data":{"k":1},
                   "type":"fact","grain_type":"fact","bar":null,"context":{"ignored":true}})",
       with(Fact("a", "b", "c"), [](Fact& f) {
         // bar is null and so appears in neither place, just as if the key had not been given.
         f.common.context = object({{"foo", 1}, {"valid_from", 5}});
         f.common.extra_fields["foo"] = 1;
         f.common.extra_fields["context_data"] = object({{"k", 1}});
       })},
  });
}

// A skill's and a workflow's own keys, description and trigger aside, are
// also copied into the context.
TEST(JsonBuild, SkillsAndWorkflows) {
  // practice_count is 4294967297, which is 2^32 + 1, and only its low 32 bits are kept, giving 1.
  // The strategies come in two forms: objects, where unknown keys are ignored, and arrays of
  // exactly three elements whose last may be null.
  const std::string kSkill = R"({"name":" brew ","description":"makes tea","instructions":"i","when_to_use":"w",
      "version":"1","domain":"kitchen","holder_did":"did:h","allowed_tools":["a",1,null,"b"],"resources":"r",
      "dependencies":["d"],"input_modalities":["text"],"output_modalities":[],"proficiency":0,
      "practice_count":4294967297,"last_practiced_at":-3,"transferable":false,
      "strategies":[{"condition":"c","workflow":"w","description":null,"extra":1},["c2","w2",null],["c3","w3","d3"]]})";
  // A proficiency given as text, a negative practice count and a flag given as text leave their
  // fields unset without an error, yet the context still holds them as given.
  const std::string kSkillPassedOver = R"({"name":"n","description":"d","proficiency":"0.5","confidence":0.4,
      "practice_count":-1,"transferable":"yes","strategies":[]})";
  // A proficiency of 1.0 encodes to the same bytes as a skill whose confidence was never set, and
  // 2.5 is no integer, so the count stays unset.
  const std::string kSkillPlain = R"({"name":"n","description":"d","proficiency":1.0,"practice_count":2.5})";
  const std::string kSkillBoth = R"({"name":"n","description":"d","proficiency":0.5,"confidence":0.7,
      "practice_count":7})";
  // Edges, bindings and retries of the wrong JSON kind are skipped as a whole and not refused. The
  // number among the nodes is left out of the node list.
  const std::string kLooseWorkflow =
      R"({"nodes":["a",5,"b"],"edges":{"x":1},"bindings":[1],"retries":[2],"trigger":"t"})";
  // Odd values inside well-formed parts are dropped one by one: a condition that isn't text, a
  // negative cycle limit, a binding to a number and a negative retry count. An edge from b to
  // itself is allowed.
  const std::string kWorkflow = R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"b","cond":"ok",
      "max_cycles":4294967297},{"src":"b","dst":"b","cond":1,"max_cycles":-1},{"src":"a","dst":"b"}],
      "bindings":{"b":"x","a":5},"retries":{"a":3,"b":-1},"status":"draft"})";
  expect_builds({
      {"skill", kSkill, with(Skill(" brew ", "makes tea"), [&](Skill& s) {
         s.instructions = "i";
         s.when_to_use = "w";
         s.version = "1";
         s.domain = "kitchen";
         s.holder_did = "did:h";
         s.allowed_tools = {"a", "b"};
         s.dependencies = {"d"};
         s.input_modalities = {"text"};
         // Proficiency has no field of its own here: it is stored as the confidence, and 0 is
         // kept.
         s.common.confidence = 0;
         s.practice_count = 1;
         s.last_practiced_at = -3;
         s.transferable = false;
         // The null description of the first two strategies counts as none, so they equal
         // strategies built from two values.
         s.strategies = {{"c", "w"}, {"c2", "w2"}, {"c3", "w3", "d3"}};
         // The context holds the raw input, so it still says 4294967297 for the count and lists
         // the null among the tools, unlike the typed fields above.
         s.common.context = all_but(kSkill, {"description"});
       })},
      // confidence is applied after the proficiency and wins.
      {"skill", kSkillPassedOver, with(Skill("n", "d"), [&](Skill& s) {
         s.common.confidence = 0.4;
         s.common.context = all_but(kSkillPassedOver, {"description", "confidence"});
       })},
      {"skill", kSkillPlain,
       with(Skill("n", "d"), [&](Skill& s) { s.common.context = all_but(kSkillPlain, {"description"}); })},
      {"skill", kSkillBoth, with(Skill("n", "d"), [&](Skill& s) {
         // The proficiency 0.5 is written first and then replaced by the confidence 0.7. The 0.5
         // can still be read in the context, because only description and confidence are dropped
         // there.
         s.common.confidence = 0.7;
         s.practice_count = 7;
         s.common.context = all_but(kSkillBoth, {"description", "confidence"});
       })},
      {"workflow", R"({})", Workflow({})},
      {"workflow", kLooseWorkflow, with(Workflow({"a", "b"}), [&](Workflow& w) {
         w.trigger = "t";
         w.common.context = all_but(kLooseWorkflow, {"trigger"});
       })},
      {"workflow", kWorkflow, with(Workflow({"a", "b"}), [&](Workflow& w) {
         // The cycle limit 4294967297 wraps to 1 as the practice count does. The other two edges
         // carry neither condition nor limit.
         w.edges = {{"a", "b", "ok", 1}, {"b", "b"}, {"a", "b"}};
         w.bindings = {{"b", "x"}};
         w.retries = {{"a", 3}};
         // There is no trigger to leave out, so the context equals the whole input, including
         // status, which has no typed field here.
         w.common.context = parse(kWorkflow);
       })},
  });
}

TEST(JsonBuild, RefusalsInOrder) {
  // The list of types is part of the message, so adding or reordering a type changes these
  // expectations.
  const std::string kTypes =
      ". Valid types: fact, event, state, workflow, tool, observation, goal, reasoning, consensus, consent, skill";
  // Many rows contain two faults to fix which one is reported: zero bytes first, then the type
  // name, then whether the fields are an object, then required texts, then the confidence range. A
  // fact without a subject and with confidence 7 is therefore refused for its subject. Type names
  // must match exactly, including case and blanks. A text made only of whitespace, such as U+3000
  // and a tab, counts as empty. The largest unsigned integer is compared as a double, hence the
  // rounded digits in its message.
  expect_refusals({
      // The zero-byte check comes before everything, the first key first.
      {"Fact", R"({"note":"a\u0000b","zz":"\u0000"})",
       "field 'note' contains null bytes, which are not permitted in text fields"},
      {"fact", R"({"subject":"\u0000"})", "field 'subject' contains null bytes, which are not permitted in text fields"},
      {"Fact", R"({})", "unknown grain type: 'Fact'" + kTypes},
      {"facts", R"({})", "unknown grain type: 'facts'" + kTypes},
      {" fact", R"({})", "unknown grain type: ' fact'" + kTypes},
      {"state", R"([{"data":1}])", "grain fields must be a JSON object"},
      {"Fact", R"([])", "unknown grain type: 'Fact'" + kTypes},
      {"fact", R"({"subject":"a","object":"c"})", "fact requires non-empty 'relation'"},
      {"fact", R"({"subject":" \u3000\t","relation":"b","object":"c"})", "fact requires non-empty 'subject'"},
      {"fact", R"({"relation":"b","object":"c","confidence":7})", "fact requires non-empty 'subject'"},
      {"fact", R"({"subject":1,"relation":"b","object":"c"})", "fact requires non-empty 'subject'"},
      {"event", R"({"content":""})", "event requires non-empty 'content'"},
      {"tool", R"({"input":"x"})", "tool requires non-empty 'tool_name'"},
      {"observation", R"({"object":"o"})", "observation requires non-empty 'content'"},
      {"goal", R"({"description":"  ","object":"o"})", "goal requires non-empty 'description' (or 'object' as fallback)"},
      {"goal", R"({"subject":"s"})", "goal requires non-empty 'description' (or 'object' as fallback)"},
      {"consent", R"({"user_id":"u"})", "consent requires non-empty 'subject_did'"},
      {"consent", R"({"subject_did":"did:a"})", "consent grains require a non-empty 'user_id' field"},
      {"consent", R"({"subject_did":"did:a","user_id":" "})", "consent grains require a non-empty 'user_id' field"},
      {"fact", R"({"subject":"a","relation":"b","object":"c","confidence":2.0})",
       "confidence must be between 0.0 and 1.0, got 2"},
      {"fact", R"({"subject":"a","relation":"b","object":"c","confidence":1.5})",
       "confidence must be between 0.0 and 1.0, got 1.5"},
      {"state", R"({"confidence":-1})", "confidence must be between 0.0 and 1.0, got -1"},
      {"reasoning", R"({"confidence":-0.5})", "confidence must be between 0.0 and 1.0, got -0.5"},
      {"fact", R"({"subject":"a","relation":"b","object":"c","confidence":18446744073709551615})",
       "confidence must be between 0.0 and 1.0, got 18446744073709552000"},
  });
}

TEST(JsonBuild, SkillAndWorkflowRefusals) {
  // Names are checked before the proficiency, and strategy values are checked for kind before
  // missing keys are noticed, so {"workflow":5} complains about the 5. An array strategy needs all
  // three elements, though an object may omit the description. The nodes a, b, b, a report b, the
  // first repeat met while walking the list. Edges are checked in order, src before dst, and the
  // message carries the index from zero. Bindings report in key order, so c is named before d.
  // Without nodes, any reference is unknown.
  expect_refusals({
      {"skill", R"({"name":"   ","description":"d"})", "skill requires non-empty 'name'"},
      {"skill", R"({"name":"   ","proficiency":5})", "skill requires non-empty 'name'"},
      {"skill", R"({"name":"n"})", "skill requires non-empty 'description'"},
      {"skill", R"({"name":"n","description":3})", "skill requires non-empty 'description'"},
      {"skill", R"({"name":"n","description":"d","proficiency":1.0000001})",
       "proficiency must be between 0.0 and 1.0, got 1.0000001"},
      {"skill", R"({"name":"n","description":"d","proficiency":-0.25})",
       "proficiency must be between 0.0 and 1.0, got -0.25"},
      {"skill", R"({"name":"n","description":"d","proficiency":2})", "proficiency must be between 0.0 and 1.0, got 2"},
      {"skill", R"({"name":"n","description":"d","confidence":1.5})", "confidence must be between 0.0 and 1.0, got 1.5"},
      {"skill", R"({"name":"n","description":"d","strategies":null})",
       "skill 'strategies' invalid: invalid type: null, expected a sequence"},
      {"skill", R"({"name":"n","description":"d","strategies":[{"condition":"c"}]})",
       "skill 'strategies' invalid: missing field `workflow`"},
      {"skill", R"({"name":"n","description":"d","strategies":[{}]})",
       "skill 'strategies' invalid: missing field `condition`"},
      {"skill", R"({"name":"n","description":"d","strategies":[{"workflow":5}]})",
       "skill 'strategies' invalid: invalid type: integer `5`, expected a string"},
      {"skill", R"({"name":"n","description":"d","strategies":[{"condition":"c","workflow":"w","description":2}]})",
       "skill 'strategies' invalid: invalid type: integer `2`, expected a string"},
      {"skill", R"({"name":"n","description":"d","strategies":[["c","w"]]})",
       "skill 'strategies' invalid: invalid length 2, expected struct SkillStrategy with 3 elements"},
      {"skill", R"({"name":"n","description":"d","strategies":[["c","w",null,1]]})",
       "skill 'strategies' invalid: invalid length 4, expected fewer elements in array"},
      {"skill", R"({"name":"n","description":"d","strategies":["c"]})",
       "skill 'strategies' invalid: invalid type: string \"c\", expected struct SkillStrategy"},
      {"workflow", R"({"nodes":["a","b","b","a"]})", "workflow nodes contain duplicate ID: 'b'"},
      {"workflow", R"({"edges":[{"src":"a","dst":"b"}]})", "workflow edges[0].src 'a' does not reference a known node"},
      {"workflow", R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"b"},{"src":"b","dst":"a"},{"src":"a","dst":"c"}]})",
       "workflow edges[2].dst 'c' does not reference a known node"},
      {"workflow", R"({"nodes":["a","b"],"edges":[{"src":"x","dst":"y"}]})",
       "workflow edges[0].src 'x' does not reference a known node"},
      {"workflow", R"({"nodes":["a"],"edges":[{"src":1,"dst":"a"}]})", "workflow edges[0] requires string 'src'"},
      {"workflow", R"({"nodes":["a"],"edges":[{"src":"a"}]})", "workflow edges[0] requires string 'dst'"},
      {"workflow", R"({"nodes":["a"],"edges":["a"]})", "workflow edges[0] must be an object"},
      {"workflow", R"({"nodes":["a","b"],"bindings":{"zz":"x"}})",
       "workflow bindings key 'zz' does not reference a known node"},
      {"workflow", R"({"nodes":["a","b"],"bindings":{"d":"x","c":"y"}})",
       "workflow bindings key 'c' does not reference a known node"},
      {"workflow", R"({"bindings":{"a":"x"}})", "workflow bindings key 'a' does not reference a known node"},
      {"workflow", R"({"nodes":["a"],"retries":{"b":1}})", "workflow retries key 'b' does not reference a known node"},
  });
}

TEST(JsonBuild, NestingBeyondWhatTheEncoderTakesIsRefusedBeforeCopying) {
  // The parsed value is moved into the fields, so the test itself never copies 100000 levels.
  // Copying JSON recurses once per level, and a copy made before the depth check could run out of
  // stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Json fields = parse(R"({"subject":"a","relation":"b","object":"c"})");
  fields["foo"] = parse(deep);
  auto got = build_grain("fact", fields);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "field 'foo' is nested more than 255 levels deep");
  // The collectors can be called without the builder, so they have to leave the deep value out by
  // themselves instead of copying it. As foo was the only candidate, one returns an empty set and
  // the other no context at all.
  EXPECT_EQ(collect_extra_fields(fields, "fact").size(), 0u);
  EXPECT_EQ(collect_context_extras(fields), std::nullopt);
  // 200 levels stay under the limit of 255, which shows that the depth was the reason for the
  // refusal.
  fields["foo"] = parse(std::string(200, '[') + std::string(200, ']'));
  EXPECT_TRUE(build_grain("fact", fields));
}

// One counter serves both builds and goes from 1 to 2, so each build calls its sink exactly once,
// even when the sink fails.
TEST(JsonBuild, TheSinkSeesOnlyFinishedGrainsAndItsResultPassesThrough) {
  int calls = 0;
  auto ok = build_grain_from_json("event", parse(R"({"content":"x"})"), CountingSink{&calls, 42});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(calls, 1);
  // The sink's own error comes back as a storage error with its text intact. It is not turned into
  // a validation error, so a caller can tell bad input from a failed write.
  auto failed = build_grain_from_json("event", parse(R"({"content":"x"})"),
                                      CountingSink{&calls, Err(OrrinDbError::storage("disk full"))});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "STO-E001: storage error: disk full");
  EXPECT_EQ(calls, 2);
}

TEST(JsonBuild, Lookups) {
  // The values sit at the edges of the number kinds: big is one more than max, and u is the
  // largest unsigned 64-bit integer.
  const Json f = parse(R"({"s":"","n":null,"big":9223372036854775808,"max":9223372036854775807,
                           "min":-9223372036854775808,"f":1.0,"u":18446744073709551615,"t":true})");
  // An empty string is found and returned. Only null, a missing key or another kind of value reads
  // as absent, so callers must test for emptiness themselves.
  EXPECT_EQ(string_field(f, "s"), "");
  EXPECT_EQ(string_field(f, "n"), std::nullopt);
  EXPECT_EQ(string_field(f, "t"), std::nullopt);
  EXPECT_EQ(integer_field(f, "big"), std::nullopt);
  EXPECT_EQ(integer_field(f, "max"), INT64_MAX);
  EXPECT_EQ(integer_field(f, "min"), INT64_MIN);
  // A float is no integer even when it is whole: nothing is converted, so 1.0 is absent here.
  EXPECT_EQ(integer_field(f, "f"), std::nullopt);
  // Any JSON number is accepted as a double, at the cost of precision: both this value and the
  // literal beside it round to 2^64.
  EXPECT_EQ(number_field(f, "u"), 18446744073709551615.0);
  EXPECT_EQ(number_field(f, "min"), -9223372036854775808.0);
  EXPECT_EQ(number_field(f, "t"), std::nullopt);
  EXPECT_EQ(number_field(f, "missing"), std::nullopt);
  // A non-object reads as an object without keys.
  EXPECT_EQ(string_field(Json::array({"s"}), "s"), std::nullopt);
  EXPECT_TRUE(collect_extra_fields(Json(5), "fact").empty());
  // Neither content nor a null value counts as an extra, and with nothing left the answer is no
  // value, not an empty object.
  EXPECT_EQ(collect_context_extras(parse(R"({"content":"x","n":null})")), std::nullopt);
  // A name that is no grain type has no own keys.
  EXPECT_EQ(collect_extra_fields(parse(R"({"subject":"x","namespace":"n"})"), "nothing").size(), 1u);
}

}  // namespace
}  // namespace orrindb_cal
