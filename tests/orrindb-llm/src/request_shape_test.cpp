/*
 * Pins down how a request text is read: which operation it names, what a probe gets as its reply,
 * how the instructions are parted from the rest, and which schema belongs to an operation. The
 * tests share no state and go from literal request text to literal expected text. Malformed
 * requests are ordinary input here: the answers are empty text, nullopt or a JSON null.
 */
#include "orrindb-llm/src/request_shape.h"

#include <gtest/gtest.h>

#include "tessor/src/json_write.h"
#include "tests/orrindb-llm/src/expected_schemas.h"

namespace orrindb_llm {
namespace {

using namespace orrindb_llm_test;

// The op comes back exactly as written, so "Probe" keeps its capital. A number as op, a missing
// op, an array at the root and broken JSON all give the same empty text.
TEST(RequestOp, ReadsTextOpOnly) {
  struct Case {
    std::string_view request, op;
  } cases[] = {
      {R"({"tessor":1,"op":"verify","findings":[]})", "verify"},
      {R"( {"op":"Probe"} )", "Probe"},
      {R"({"op":7})", ""},
      {R"({"tessor":1})", ""},
      {R"(["op","probe"])", ""},
      {"not json", ""},
      {R"({"op":"probe")", ""},  // cut short
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_op(c.request), c.op) << c.request;
}

TEST(ProbeReply, OnlyTheExactProbeOp) {
  EXPECT_EQ(probe_reply(R"({"tessor":1,"op":"probe"})", "llama3:8b"), R"({"model":"llama3:8b"})");
  // The model name is written as a JSON string, so quotes inside it come back escaped.
  EXPECT_EQ(probe_reply(R"({"op":"probe"})", "say \"hi\""), R"({"model":"say \"hi\""})");
  EXPECT_EQ(probe_reply(R"({"tessor":1,"op":"Probe"})", "m"), std::nullopt);
  EXPECT_EQ(probe_reply(R"({"tessor":1,"op":"verify"})", "m"), std::nullopt);
  EXPECT_EQ(probe_reply("probe", "m"), std::nullopt);
}

// The user part is the request written anew: keys are sorted at both depths (claim, evidence, id),
// spaces go, array order stays.
TEST(SplitRequest, InstructionsApartRestSortedAndCompact) {
  struct Case {
    std::string_view request, instructions, user;
  } cases[] = {
      {R"({"tessor":1,"op":"ground","instructions":"Check \u00e9.","claims":[{"id":0,"claim":"x","evidence":[]}]})",
       "Check \xc3\xa9.", R"({"claims":[{"claim":"x","evidence":[],"id":0}],"op":"ground","tessor":1})"},
      // A numeric "instructions" is dropped all the same.
      {R"({"op":"enrich","instructions":12,"findings":[]})", "", R"({"findings":[],"op":"enrich"})"},
      {R"({ "b" : 1 , "a" : [ 1 , 2 ] })", "", R"({"a":[1,2],"b":1})"},
      {R"(["instructions"])", "", R"(["instructions"])"},
      {"not json", "", "null"},
      {"", "", "null"},
  };
  for (const auto& c : cases) {
    auto [instructions, user] = split_request(c.request);
    EXPECT_EQ(instructions, c.instructions) << c.request;
    EXPECT_EQ(user, c.user) << c.request;
  }
}

TEST(OpSchema, FourSchemasWithSortedKeysNoneForOtherOps) {
  struct Case {
    std::string_view op, schema;
  } cases[] = {
      {"ground", kGroundSchema},
      {"verify", kVerifySchema},
      {"enrich", kEnrichSchema},
      {"discover", kDiscoverSchema},
  };
  for (const auto& c : cases) {
    auto schema = op_schema(c.op);
    ASSERT_TRUE(schema) << c.op;
    EXPECT_EQ(tessor::write_json(*schema), c.schema) << c.op;
  }
  // The lookup is exact, with no trimming or case folding.
  for (std::string_view op : {"probe", "Ground", "", "enrich "}) EXPECT_FALSE(op_schema(op)) << op;
}

}  // namespace
}  // namespace orrindb_llm
