// The external analyzer protocol's requests byte for byte, and its replies
// read all or nothing.
#include "tessor/src/analyzer_protocol.h"

#include <gtest/gtest.h>

namespace tessor {
namespace {

GrainRecord grain(std::string_view hash, std::string_view type, std::string_view ns, int64_t created,
                  const JsonMap& fields) {
  return make_record(hash, type, ns, created, fields);
}

TEST(AnalyzerProtocol, ProbeRequestIsThirtyFourBytes) {
  EXPECT_EQ(kAnalyzerProbeRequest, R"({"tessor_analyzer":1,"op":"probe"})");
  EXPECT_EQ(kAnalyzerProbeRequest.size(), 34u);
}

TEST(AnalyzerProtocol, AnalyzeRequestIsByteExact) {
  // Without a watermark the member is left out altogether. The next case shows that -1 is written
  // like any other value, so only nullopt means absent.
  EXPECT_EQ(analyze_request(5, std::nullopt, {}), R"({"tessor_analyzer":1,"op":"analyze","now_ms":5,"grains":[]})");
  EXPECT_EQ(analyze_request(-7, -1, {}),
            R"({"tessor_analyzer":1,"op":"analyze","now_ms":-7,"watermark_ms":-1,"grains":[]})");

  std::vector<GrainRecord> grains;
  // Fields in byte order whatever order they were added in; values as
  // stored, floats keeping ".0"; strings with only the escapes JSON needs.
  grains.push_back(grain("aa", "fact", "ops", 100,
                         {{"subject", "d\u00e9j\u00e0 \"vu\"\n"}, {"Z", 1.0}, {"object", Json::array({1, nullptr})}}));
  // The reference points into the vector and would dangle if another append made it grow, so the
  // setters run before anything else is added.
  GrainRecord& expiring = grains.emplace_back(grain("bb", "observation", "", 200, {}));
  expiring.set_valid_to_ms(300);
  expiring.set_superseded_by("cc");
  // The first grain has neither valid_to_ms nor superseded_by set, and its object lacks both
  // members, while the second has both. An empty namespace and empty fields are still written. The
  // raw strings are broken around the accented word because escapes are not interpreted inside
  // them.
  EXPECT_EQ(analyze_request(1700000000000, 1699999999999, grains),
            R"({"tessor_analyzer":1,"op":"analyze","now_ms":1700000000000,"watermark_ms":1699999999999,"grains":[)"
            R"({"hash":"aa","grain_type":"fact","namespace":"ops","created_at_ms":100,)"
            R"("fields":{"Z":1.0,"object":[1,null],"subject":"d)"
            "\u00e9j\u00e0"
            R"( \"vu\"\n"}},)"
            R"({"hash":"bb","grain_type":"observation","namespace":"","created_at_ms":200,"valid_to_ms":300,)"
            R"("superseded_by":"cc","fields":{}}]})");
}

TEST(AnalyzerProtocol, ProbeReplyReadWholeOrNotAtAll) {
  struct Case {
    std::string_view output;
    std::optional<ProbeReply> reply;
  };
  // Accepted replies may be an object or an array read by position. Members left out become empty
  // strings, unknown ones are ignored, and spaces inside a value stay. Space around the reply is
  // dropped, the no-break space included. Refused are empty output, text after the value, repeated
  // members, null or a number for a string, too many positions and bytes that are not UTF-8.
  const Case cases[] = {
      {R"({"id":"team.audit","title":" Audit ","description":"d"})", ProbeReply{"team.audit", " Audit ", "d"}},
      {"\n  {\"title\":\"t\",\"other\":[1,{}]}\r\n\u00a0", ProbeReply{"", "t", ""}},
      {R"(["x/2","t"])", ProbeReply{"x/2", "t", ""}},
      {"[]", ProbeReply{}},
      {"{}", ProbeReply{}},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"model ready", std::nullopt},
      {R"({"id":"a"} trailing)", std::nullopt},
      {R"({"id":"a"}{"id":"b"})", std::nullopt},
      {R"({"id":"a","id":"b"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"title":7})", std::nullopt},
      {R"(["a","b","c","d"])", std::nullopt},
      {R"("team.audit")", std::nullopt},
      {"{\"id\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_probe_reply(c.output), c.reply) << c.output;
}

TEST(AnalyzerProtocol, AnalyzeReplyReadWholeOrNotAtAll) {
  auto full = parse_analyze_reply(R"({"note":"x","findings":[
      {"summary":"s","target":"grain:a","severity":"high","evidence":["a","b"],"guidance":"g",
       "confidence":0.9,"importance":1,"extra":null},
      ["s2","entity:e",null]]})");
  // The null in third place refuses the whole reply, including the sound finding before it.
  EXPECT_FALSE(full) << "null is a wrong type even in the positional form";

  // The same reply without that null is read: a positional finding may stop early, and the null
  // under the unknown "extra" does no harm.
  full = parse_analyze_reply(R"({"note":"x","findings":[
      {"summary":"s","target":"grain:a","severity":"high","evidence":["a","b"],"guidance":"g",
       "confidence":0.9,"importance":1,"extra":null},
      ["s2","entity:e"]]})");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->findings.size(), 2u);
  // The integer 1 given for importance is accepted as the number 1.0.
  EXPECT_EQ(full->findings[0], (ExternalFinding{"s", "grain:a", "high", {"a", "b"}, "g", 0.9, 1.0}));
  EXPECT_EQ(full->findings[1], (ExternalFinding{"s2", "entity:e", "", {}, "", 0.0, 0.0}));

  struct Case {
    std::string_view output;
    std::optional<size_t> findings;  // none: invalid
  };
  // In the positional form the outer array is the reply, its first element the list of findings,
  // and each finding an array of its own. One bad finding discards the others too: evidence given
  // as a plain string refuses the reply although the finding before it is well formed.
  const Case cases[] = {
      {"{}", 0},
      {"[]", 0},
      {R"([[["s","t","low",[],"g",0.5,0.5]]])", 1},
      {R"({"findings":[]})", 0},
      {R"({"findings":[{"summary":"a","target":"x:y"},{"evidence":"h"}]})", std::nullopt},
      {R"({"findings":[{"confidence":"0.9"}]})", std::nullopt},
      {R"({"findings":[{"evidence":["a",1]}]})", std::nullopt},
      {R"({"findings":[{"summary":"a","summary":"b"}]})", std::nullopt},
      {R"({"findings":[["s","t","low",[],"g",0.5,0.5,"extra"]]})", std::nullopt},
      {R"({"findings":null})", std::nullopt},
      {R"({"findings":{}})", std::nullopt},
      {R"({"findings":[],"findings":[]})", std::nullopt},
      {R"([[],[]])", std::nullopt},
      {"```json\n{\"findings\":[]}\n```", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_analyze_reply(c.output);
    EXPECT_EQ(r.has_value(), c.findings.has_value()) << c.output;
    // The count is compared only when both sides have one; a mismatch in validity has already been
    // reported by the check before.
    if (r && c.findings) {
      EXPECT_EQ(r->findings.size(), *c.findings) << c.output;
    }
  }
}

TEST(AnalyzerProtocol, DeepNestingIsRefusedNotFollowed) {
  // The nesting is balanced and sits under an unknown member, so neither valid syntax nor being
  // ignored exempts it from the depth limit. A reader that recursed 100000 levels could exhaust
  // the stack.
  std::string deep = R"({"findings":[{"other":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  EXPECT_FALSE(parse_analyze_reply(deep));
  // These brackets never close, so the probe reader must give up without following them down.
  EXPECT_FALSE(parse_probe_reply(std::string(100000, '[')));
}

}  // namespace
}  // namespace tessor
