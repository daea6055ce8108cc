// Reading replies: all or nothing, object and array forms, defaults.
#include "tessor/src/llm_reply.h"

#include <gtest/gtest.h>

namespace tessor::llm {
namespace {

TEST(LlmReply, ReadsObjectAndArrayForms) {
  // Members left out take defaults: empty texts, an empty evidence list and a confidence of 0.
  EXPECT_EQ(parse_discover(R"({"recommendations":[{"summary":"s","target":"entity:ns/a"}]})"),
            (std::vector<LlmDraft>{{"s", "entity:ns/a", "", {}, 0.0}}));
  // The array form follows field order, and both forms may stand in one list. An unknown key such
  // as x is ignored.
  EXPECT_EQ(parse_discover(R"({"recommendations":[["s","t","g",["h1","h2"],0.9],{"confidence":1}], "x":{"y":[]}})"),
            (std::vector<LlmDraft>{{"s", "t", "g", {"h1", "h2"}, 0.9}, {"", "", "", {}, 1.0}}));
  // Every level may be positional: the outer array is the reply, the next its list, and the
  // innermost a draft with just a summary.
  EXPECT_EQ(parse_discover(R"([[["s"]]])"), (std::vector<LlmDraft>{{"s", "", "", {}, 0.0}}));
  // White space around the reply is trimmed first, including U+2029, which JSON itself does not
  // allow between tokens.
  EXPECT_EQ(parse_ground("\n\n {\"results\":[{\"id\":2,\"supported\":true,\"reason\":\"ok\"},[3],{}]} \n\u2029"),
            (std::vector<GroundResult>{{2, true, "ok"}, {3, false, ""}, {0, false, ""}}));
  // The id spans the full unsigned 64-bit range. Confidence is taken as given, with no clamping to
  // 0 to 1, and the integer 2 reads as 2.0.
  EXPECT_EQ(parse_verify(R"({"results":[{"id":18446744073709551615,"keep":true,"confidence":-1e3},[1,false,2]]})"),
            (std::vector<VerifyResult>{{18446744073709551615u, true, -1000.0, ""}, {1, false, 2.0, ""}}));
  EXPECT_EQ(parse_enrich(R"({"notes":[{"target":"grain:a","guidance":"g"},["grain:b"]]})"),
            (std::vector<EnrichNote>{{"grain:a", "g"}, {"grain:b", ""}}));
}

TEST(LlmReply, UnreadableRepliesAreEmpty) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string fence = "```json\n{\"results\":[{\"id\":0,\"supported\":true}]}\n```";
  // One bad member discards the whole reply: the id 1.5 in a second record also loses the valid
  // first one. A member may be absent but not null, and a syntax error counts even under an
  // ignored key.
  const char* cases[] = {
      "",
      "null",
      "[]x",
      "Sure! {\"results\":[{\"id\":0,\"supported\":true}]}",
      R"({"results":[{"id":0,"supported":true},{"id":1.5,"supported":true}]})",
      R"({"results":[{"id":-1,"supported":true}]})",
      R"({"results":[{"id":0,"supported":1}]})",
      R"({"results":[{"id":0,"supported":null}]})",
      R"({"results":[{"id":0,"supported":true,"id":1}]})",
      R"({"results":[],"results":[]})",
      R"({"results":[[0,true,"r","extra"]]})",
      R"({"results":null})",
      R"({"results":{"id":0}})",
      R"("results")",
      R"({"results":[{"id":0,"supported":true,"other":[1,}]})",
  };
  for (const char* c : cases) EXPECT_TRUE(parse_ground(c).empty()) << c;
  EXPECT_TRUE(parse_ground(fence).empty());
  // The depth limit also applies under a key that is otherwise ignored.
  EXPECT_TRUE(parse_ground("{\"results\":[{\"id\":0,\"supported\":true,\"x\":" + deep + "}]}").empty());
  EXPECT_TRUE(parse_discover(R"({"recommendations":[{"evidence":["a",1]}]})").empty());
  EXPECT_TRUE(parse_verify(R"({"results":[{"id":0,"keep":true,"confidence":"0.9"}]})").empty());
  EXPECT_TRUE(parse_enrich(R"({"notes":[{"target":null}]})").empty());
  // Readable but empty.
  EXPECT_TRUE(parse_enrich(R"({"notes":[]})").empty());
  // A missing list reads as an empty one, so from the result alone a caller cannot tell this reply
  // from an unreadable one.
  EXPECT_TRUE(parse_enrich(R"({"comment":"nothing to add"})").empty());
}

TEST(LlmReply, NestingUpToTheLimitReads) {
  // The reply object, its list, the record and 125 levels inside an unknown key.
  const std::string nested = std::string(125, '[') + std::string(125, ']');
  // These add up to 3 + 125 = 128, the deepest that still reads. The size is checked because a
  // refused reply would come back empty.
  EXPECT_EQ(parse_ground("{\"results\":[{\"id\":4,\"x\":" + nested + "}]}").size(), 1u);
}

TEST(LlmReply, ProbeReader) {
  EXPECT_EQ(read_probe(R"( {"model":"m","v":2} )"), "m");
  EXPECT_EQ(read_probe("[\"m\"]"), "m");
  EXPECT_EQ(read_probe("{}"), "");
  // Unlike the readers above, the probe hands back the reader's message, so a failure differs from
  // a reply with no model, which reads as "".
  EXPECT_EQ(read_probe("{\"model\":\"a\"} x").error(), "trailing characters at line 1 column 15");
}

}  // namespace
}  // namespace tessor::llm
