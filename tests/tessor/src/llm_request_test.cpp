// The requests byte for byte: key order, the escapes, the lists left out,
// and the fixed instruction texts.
#include "tessor/src/llm_request.h"

#include <gtest/gtest.h>

namespace tessor::llm {
namespace {

// Escapes the double quote alone, so its result matches the request writer just for texts without
// backslashes or control characters. An instruction text that gained a line break would need that
// escape added here too, or the expected strings below would no longer match.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

// Sizes are in bytes, so an em dash counts as three. Head and tail catch a text that was swapped
// or cut, and the size catches an edit in the middle that keeps both ends.
TEST(LlmRequest, InstructionTexts) {
  struct Case {
    std::string_view text;
    size_t bytes;
    std::string_view head, tail;
  } cases[] = {
      {kDiscoverInstructions, 1055, "You review an agent's memory", "cannot ground in the evidence."},
      {kGroundInstructions, 614, "You are a grounding checker", R"("reason":"..."}]}.)"},
      {kVerifyInstructions, 1100, "You are an adversarial reviewer", R"("confidence":0.0,"reason":"..."}]}.)"},
      {kEnrichInstructions, 191, "For each finding, optionally", R"("guidance":"..."}]}.)"},
  };
  // The head doubles as the label that tells which text failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.head;
    EXPECT_TRUE(c.text.starts_with(c.head)) << c.head;
    EXPECT_TRUE(c.text.ends_with(c.tail)) << c.head;
  }
  // These phrases hold an em dash, so they pin the character itself as UTF-8 in the middle of the
  // text.
  EXPECT_NE(kDiscoverInstructions.find("propose nothing \u2014 an empty list"), std::string_view::npos);
  EXPECT_NE(kVerifyInstructions.find("(2) Context \u2014 does"), std::string_view::npos);
}

TEST(LlmRequest, DiscoverKeysInOrderAndEmptyListsLeftOut) {
  LlmRequest r = LlmRequest::discover();
  // Left without the closing brace so that each expectation can go on with its own keys.
  const std::string head = R"({"tessor":1,"op":"discover","instructions":)" + quoted(kDiscoverInstructions);
  EXPECT_EQ(r.to_json(), head + "}");
  r.evidence = {{"ab12", "fact", "ada likes \"tea\"\\ \b\f\n\r\t\x01\x1f\x7f caf\u00e9 \u2014 \U0001F600"}};
  r.approved = {"kept"};
  // In the raw literal \b or \n is two characters, the escape as written in JSON. The ordinary
  // literal next to it is needed to put the real 0x7f byte and the UTF-8 characters in the text.
  EXPECT_EQ(r.to_json(), head +
                             R"(,"evidence":[{"hash":"ab12","grain_type":"fact","text":"ada likes \"tea\"\\ \b\f\n\r\t)"
                             "\\u0001\\u001f\x7f caf\u00e9 \u2014 \U0001F600\"}],\"approved\":[\"kept\"]}");
  r.findings = {{"tessor.cold_grains/1", "Cold memory", "grain:ab12", "low"},
                {"x/1", "two", "entity:ns/s", "high"}};
  // An empty string inside a list is still an entry and is written as "". Just a list without
  // entries loses its key.
  r.rejected = {"no", ""};
  // Keys come out as findings, evidence, rejected, approved, whatever the order in which the
  // fields were filled above.
  EXPECT_EQ(r.to_json(),
            head +
                R"(,"findings":[{"analyzer":"tessor.cold_grains/1","summary":"Cold memory","target":"grain:ab12",)"
                R"("severity":"low"},{"analyzer":"x/1","summary":"two","target":"entity:ns/s","severity":"high"}],)"
                R"("evidence":[{"hash":"ab12","grain_type":"fact","text":"ada likes \"tea\"\\ \b\f\n\r\t)"
                "\\u0001\\u001f\x7f caf\u00e9 \u2014 \U0001F600\"}],\"rejected\":[\"no\",\"\"],\"approved\":[\"kept\"]}");
}

TEST(LlmRequest, EnrichCarriesBriefs) {
  Recommendation rec;
  rec.analyzer = "tessor.llm/1";
  rec.summary = {"llm.discover", {{"text", "Ada's city is stale"}}};
  rec.target_ref = "entity:ns/ada";
  rec.severity = Severity::Medium;
  LlmRequest r = LlmRequest::enrich();
  // The brief carries the rendered sentence, here the "text" argument, and not the message key
  // llm.discover. The severity becomes its lower-case name.
  r.findings.push_back(FindingBrief::of(rec));
  EXPECT_EQ(r.to_json(), R"({"tessor":1,"op":"enrich","instructions":)" + quoted(kEnrichInstructions) +
                             R"(,"findings":[{"analyzer":"tessor.llm/1","summary":"Ada's city is stale",)"
                             R"("target":"entity:ns/ada","severity":"medium"}]})");
}

// Unlike the lists of a discover request, an empty claims or findings list stays in the request as
// [].
TEST(LlmRequest, GroundAndVerifyAlwaysWriteTheirLists) {
  EXPECT_EQ(ground_request({}),
            R"({"tessor":1,"op":"ground","instructions":)" + quoted(kGroundInstructions) + R"(,"claims":[]})");
  EXPECT_EQ(verify_request({}),
            R"({"tessor":1,"op":"verify","instructions":)" + quoted(kVerifyInstructions) + R"(,"findings":[]})");
  const EvidenceItem e{"h1", "observation", "seen"};
  // Ids are written as given, 7 and not the position 1. Evidence is neither dropped when empty nor
  // merged when the same item comes twice.
  const GroundItem claims[] = {{0, "c0", {}}, {7, "c7", {e, e}}};
  EXPECT_EQ(ground_request(claims),
            R"({"tessor":1,"op":"ground","instructions":)" + quoted(kGroundInstructions) +
                R"(,"claims":[{"id":0,"claim":"c0","evidence":[]},{"id":7,"claim":"c7","evidence":[)"
                R"({"hash":"h1","grain_type":"observation","text":"seen"},)"
                R"({"hash":"h1","grain_type":"observation","text":"seen"}]}]})");
  // The id is 2^64 - 1, the largest 64-bit unsigned value. Passing through a signed integer would
  // turn it into -1, and passing through a double would lose its last digits.
  const VerifyItem findings[] = {{18446744073709551615u, "s", "query:q", {e}}};
  EXPECT_EQ(verify_request(findings),
            R"({"tessor":1,"op":"verify","instructions":)" + quoted(kVerifyInstructions) +
                R"(,"findings":[{"id":18446744073709551615,"summary":"s","target":"query:q","evidence":[)"
                R"({"hash":"h1","grain_type":"observation","text":"seen"}]}]})");
}

}  // namespace
}  // namespace tessor::llm
