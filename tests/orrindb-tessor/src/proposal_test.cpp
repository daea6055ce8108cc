// Applying proposals on a real memory: the fast paths, the executor road,
// which hashes count as created, failures and what they leave behind, and
// undoing a created grain.
#include "orrindb-tessor/src/proposal.h"

#include <gtest/gtest.h>

#include "tests/orrindb-tessor/src/adapter_test_util.h"

namespace orrindb_tessor {
namespace {

using namespace adapter_test;

// The helpers turn results into plain strings and numbers, so that a test compares whole outcomes,
// error texts included.
class ProposalTest : public AdapterTest {
 protected:
  // Gives the hashes of the created grains in the order of the lines. EXPECT does not stop the
  // helper, so a failure returns "<error>" before the empty result would be read.
  std::vector<std::string> run(std::string_view cal) {
    auto r = execute_cal(*facade_, cal);
    EXPECT_TRUE(r) << err(r);
    std::vector<std::string> out;
    if (!r) return {"<error>"};
    for (const Json& item : *r) {
      // An item is an object with "hash" as its one key.
      EXPECT_EQ(item.size(), 1u) << item.dump();
      out.push_back(item.at("hash").get<std::string>());
    }
    return out;
  }
  // Gives the error's full text, or "<ok>" when the proposal unexpectedly went through, which then
  // matches no expected message.
  std::string fails(std::string_view cal) {
    auto r = execute_cal(*facade_, cal);
    EXPECT_FALSE(r) << cal;
    return r ? "<ok>" : r.error().display();
  }
  // The text must be a valid hash, since the parsed value is used unchecked. A store error reads
  // as not stored.
  bool stored(const std::string& hex) {
    auto has = with_store([&](OrrinDB& s) { return s.has_grain(*Hash::from_hex(hex)); });
    return has && *has;
  }
  uint64_t count() {
    auto n = facade_->count();
    return n ? *n : 0;
  }
};

TEST_F(ProposalTest, BlankTextCreatesNothing) {
  EXPECT_EQ(run(""), std::vector<std::string>{});
  EXPECT_EQ(run("\n  \r\n\t\n"), std::vector<std::string>{});
}

TEST_F(ProposalTest, FastPathsLineByLine) {
  const std::string a = add(fact("ada", "city", "paris", 1));
  const std::string b = add(fact("bob", "city", "rome", 2));
  // One text mixes what the fast paths accept: keywords in any case, leading and trailing blanks,
  // a tab as separator, CRLF and an empty line.
  const std::string text = "  add fact {\"subject\":\"cy\",\"relation\":\"city\",\"object\":\"oslo\"}\r\n"
                           "\n"
                           "SUPERSEDE " + a + " WITH fact {\"subject\":\"ada\",\"relation\":\"city\",\"object\":\"lyon\"}\n"
                           "Forget\t" + b + "  \n";
  const auto created = run(text);
  // Three statements, two hashes: FORGET creates nothing. The hashes follow the lines, so
  // created[1] is the superseding grain.
  ASSERT_EQ(created.size(), 2u);
  for (const auto& h : created) {
    EXPECT_EQ(h.size(), 64u);
    EXPECT_TRUE(stored(h)) << h;
  }
  EXPECT_FALSE(stored(b));
  // The superseding grain names the one it replaced.
  auto g = facade_->get(*Hash::from_hex(created[1]));
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->get_str("derived_from"), a);
  EXPECT_EQ((*g)->get_str("object"), "lyon");
}

TEST_F(ProposalTest, MalformedLinesAreCalErrors) {
  // A real grain, so that the malformed SUPERSEDE lines name something they could have changed;
  // the last check shows that it is still there.
  const std::string a = add(fact("ada", "city", "paris"));
  struct Case {
    std::string line;
    std::string want;
  };
  // TES-E002 marks text that cannot be read as a statement, TES-E001 a hash that is refused. A
  // lower-case "with" is malformed, although the leading keyword may have any case. "abc" fails on
  // its odd length, while 64 times 'g' has the right length and fails on its first character.
  const Case cases[] = {
      {"ADD fact", "TES-E002 CAL not supported by substrate: missing JSON object in \"fact\""},
      {"ADD {\"subject\":\"x\"}", "TES-E002 CAL not supported by substrate: missing grain type in \"{\\\"subject\\\":\\\"x\\\"}\""},
      {"SUPERSEDE " + a + " with fact {\"subject\":\"x\"}",
       "TES-E002 CAL not supported by substrate: malformed SUPERSEDE: SUPERSEDE " + a + " with fact {\"subject\":\"x\"}"},
      {"SUPERSEDE " + a + " WITH {\"subject\":\"x\"}",
       "TES-E002 CAL not supported by substrate: missing grain type in \"{\\\"subject\\\":\\\"x\\\"}\""},
      {"FORGET abc", "TES-E001 substrate call failed: FMT-E001: format error: invalid hex hash: Odd number of digits"},
      {"FORGET " + std::string(64, 'g'),
       "TES-E001 substrate call failed: FMT-E001: format error: invalid hex hash: Invalid character 'g' at position 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(fails(c.line), c.want) << c.line;
  // Only the start is compared, because the JSON parser's own wording follows.
  EXPECT_TRUE(fails("ADD fact {\"subject\":").starts_with(
      "TES-E002 CAL not supported by substrate: bad JSON in \"fact {\\\"subject\\\":\": "));
  EXPECT_TRUE(stored(a));
}

TEST_F(ProposalTest, AFailedLineKeepsEarlierLinesAndLosesTheList) {
  const auto before = count();
  EXPECT_EQ(fails("ADD fact {\"subject\":\"a\",\"relation\":\"r\",\"object\":\"o\"}\nADD fact"),
            "TES-E002 CAL not supported by substrate: missing JSON object in \"fact\"");
  // Lines take effect one by one and are not rolled back. The first line's grain stays, but the
  // caller gets the error alone and never learns its hash.
  EXPECT_EQ(count(), before + 1);
  // A store refusal on a fast path is a substrate error.
  const std::string missing(64, 'a');
  EXPECT_EQ(fails("SUPERSEDE " + missing + " WITH fact {\"subject\":\"a\",\"relation\":\"r\",\"object\":\"p\"}"),
            "TES-E001 substrate call failed: MEM-E001: grain not found: " + missing);
  EXPECT_EQ(fails("FORGET " + missing), "TES-E001 substrate call failed: MEM-E001: grain not found: " + missing);
}

TEST_F(ProposalTest, ExecutorLinesReportOnlyWhatTheyCreated) {
  const std::string a = add(fact("ada", "city", "paris", 1));
  // A reading line names existing grains: none of them counts as created.
  EXPECT_EQ(run("RECALL facts"), std::vector<std::string>{});
  EXPECT_EQ(run("EXISTS facts WHERE subject = \"ada\""), std::vector<std::string>{});
  const auto before = count();
  // The batch reads one grain and adds another. Only the added one may be reported, so the single
  // hash must differ from a.
  const auto created = run(
      R"(BATCH { RECALL facts; ADD fact SET subject = "cy" SET relation = "likes" SET object = "tea" REASON "r" })");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0], a);
  EXPECT_TRUE(stored(created[0]));
  EXPECT_EQ(count(), before + 1);
}

TEST_F(ProposalTest, ExecutorFailuresAreCalErrors) {
  // The executor's own CAL-E code follows the proposal's prefix.
  EXPECT_TRUE(fails("FROB facts").starts_with("TES-E002 CAL not supported by substrate: CAL-E"));
  // The executor answers a write the store refused with a result, not an
  // error; a proposal line that changed nothing must not pass for applied.
  const std::string missing(64, 'b');
  EXPECT_TRUE(fails(R"(ACCUMULATE fact sha256:)" + missing + R"( ADD visits = 1 REASON "r")")
                  .starts_with("TES-E002 CAL not supported by substrate: accumulate: ACCUMULATE failed: "));
}

TEST_F(ProposalTest, CollectHashesWalksKeysInOrderWithoutOldHash) {
  // The object's keys are visited in sorted order, not as written: hash gives h1, list gives h4,
  // new_hash gives h2, old_hash is skipped and z gives h3. Inside the list, a new_hash that is a
  // number and a bare string "hash" add nothing.
  const Json payload = {
      {"z", {{"hash", "h3"}}},
      {"new_hash", "h2"},
      {"old_hash", "never"},
      {"hash", "h1"},
      {"list", Json::array({{{"hash", "h4"}}, {{"new_hash", 5}}, "hash"})},
  };
  std::vector<std::string> out;
  collect_hashes(payload, out);
  EXPECT_EQ(out, (std::vector<std::string>{"h1", "h4", "h2", "h3"}));
}

TEST_F(ProposalTest, RetractForgetsOnce) {
  const auto created = run("ADD fact {\"subject\":\"a\",\"relation\":\"r\",\"object\":\"o\"}");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_TRUE(retract_op(*facade_, created[0]));
  EXPECT_FALSE(stored(created[0]));
  // Retracting is not idempotent: the grain is gone, so a second call is an error and not a quiet
  // success.
  auto again = retract_op(*facade_, created[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "TES-E001 substrate call failed: MEM-E001: grain not found: " + created[0]);
  // The length is checked before the digits, so "xyz" is reported for its odd count.
  EXPECT_EQ(retract_op(*facade_, "xyz").error().display(),
            "TES-E001 substrate call failed: FMT-E001: format error: invalid hex hash: Odd number of digits");
}

}  // namespace
}  // namespace orrindb_tessor
