// Saved queries and templates through the executor on a real memory: the
// quotas, the refusal mapping, RUN QUERY's parameter binding, merge and
// last-run bookkeeping, the built-ins, and definitions across a reopen.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/builtin_queries.h"
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/parser.h"
#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;
using nlohmann::json;

class SavedQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    reopen();
    tea_ = add(fact("ann", "likes", "tea", 1));
    add(fact("ann", "likes", "say \"hi\" \\ now", 2));
    add(fact("bob", "likes", "jam", 3));
    add(fact("7", "is", "3", 4));
    add(fact("id", "likes", "figs", 5));
  }
  void reopen() {
    facade_.reset();
    facade_ = open_facade(path_);
    ASSERT_TRUE(facade_);
  }
  std::string add(const Json& fields) {
    auto h = facade_->cal_add("fact", fields);
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? h->to_string() : "";
  }
  CalResult<CalExecResult> exec(std::string_view query) const { return ex_.execute(query, *facade_); }
  json run(std::string_view query) const {
    auto r = exec(query);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().to_string());
    return r ? json::parse(to_json_text(r->payload)) : json();
  }
  std::string error(std::string_view query) const {
    auto r = exec(query);
    return r ? "(ok) " + to_json_text(r->payload) : r.error().to_string();
  }
  // The objects of the grains a query returns, sorted.
  std::vector<std::string> objects(std::string_view query) const {
    std::vector<std::string> out;
    const json result = run(query);
    for (const auto& g : result["grains"]) out.push_back(g["fields"]["object"]);
    std::ranges::sort(out);
    return out;
  }
  void define(std::string_view text) { EXPECT_EQ(run(text)["type"], "query_defined") << text; }

  store_test::TempDir dir_;
  std::string path_ = dir_ / "m.db";
  std::unique_ptr<OrrinDbFacade> facade_;
  CalExecutor ex_;
  std::string tea_;
};

TEST_F(SavedQueries, QuotasCountOnlyOtherUserEntries) {
  ex_.max_saved_queries = 2;
  define("DEFINE QUERY \"one\" AS { RECALL facts WHERE subject = \"ann\" }");
  define("DEFINE QUERY \"two\" AS { RECALL facts WHERE subject = \"bob\" }");
  EXPECT_EQ(error("DEFINE QUERY \"three\" AS { RECALL facts }"), "CAL-E010: Limit 3 exceeds maximum allowed (2)");
  define("DEFINE QUERY \"two\" AS { RECALL facts WHERE subject = \"7\" }");
  EXPECT_EQ(facade_->get_query("two")->body, "RECALL facts WHERE subject = \"7\"");

  for (int32_t quota : {0, -4}) {
    ex_.max_saved_queries = quota;
    // "two" counts; "one", being redefined, does not.
    EXPECT_EQ(error("DEFINE QUERY \"one\" AS { RECALL facts }"), "CAL-E010: Limit 2 exceeds maximum allowed (0)");
  }

  ex_.max_templates = 1;
  EXPECT_EQ(run("DEFINE TEMPLATE brief AS \"{{subject}}\""), json({{"type", "template_defined"}, {"name", "brief"}}));
  EXPECT_EQ(run("DEFINE TEMPLATE brief AS \"{{object}}\"")["type"], "template_defined");
  EXPECT_EQ(error("DEFINE TEMPLATE other AS \"{{object}}\""), "CAL-E010: Limit 2 exceeds maximum allowed (1)");
}

TEST_F(SavedQueries, RefusalsAndDropFailures) {
  // The template registry's refusals carry one of the syntax markers.
  const std::string parent = error("DEFINE TEMPLATE child EXTENDS nowhere AS \"{{subject}}\"");
  EXPECT_TRUE(parent.starts_with("CAL-E049: Template syntax error: VAL-E001: validation error: CAL-E")) << parent;
  // A store failure carries none: the name is blamed.
  refuse_meta_writes(*facade_, true);
  EXPECT_EQ(error("DEFINE TEMPLATE brief AS \"{{subject}}\""), "CAL-E115: Invalid template name \"brief\"");
  const std::string body = error("DEFINE QUERY \"weekly\" AS { RECALL facts }");
  EXPECT_TRUE(body.starts_with("CAL-E059: Invalid query body: STO-E001: storage error: ")) << body;
  refuse_meta_writes(*facade_, false);

  EXPECT_EQ(run("DROP QUERY \"Task Executor\""),
            json({{"type", "unsupported"},
                  {"statement", "drop_query"},
                  {"message", "DROP QUERY failed: VAL-E001: validation error: cannot delete built-in query \"Task "
                              "Executor\""}}));
  const json t = run("DROP TEMPLATE \"nothing\"");
  EXPECT_EQ(t["statement"], "drop_template");
  EXPECT_TRUE(t["message"].get<std::string>().starts_with("DROP TEMPLATE failed: ")) << t.dump();

  define("DEFINE QUERY \"weekly\" AS { RECALL facts }");
  EXPECT_EQ(run("DROP QUERY \"weekly\""), json({{"type", "query_dropped"}, {"name", "weekly"}}));
  EXPECT_EQ(run("DEFINE TEMPLATE brief AS \"{{subject}}\"")["type"], "template_defined");
  EXPECT_EQ(run("DROP TEMPLATE \"brief\""), json({{"type", "template_dropped"}, {"name", "brief"}}));
}

// Every value arrives as the literal it is: no quoting to get wrong, no
// prefix of a longer name, nothing inside the body's string literals.
TEST_F(SavedQueries, ParametersAreBoundAsTokens) {
  define("DEFINE QUERY \"by subject\" ($who) AS { RECALL facts WHERE subject = $who }");
  EXPECT_EQ(objects("RUN \"by subject\" ($who = \"ann\")"),
            (std::vector<std::string>{"say \"hi\" \\ now", "tea"}));

  define("DEFINE QUERY \"by object\" ($what) AS { RECALL facts WHERE subject = \"ann\" AND object = $what }");
  EXPECT_EQ(objects("RUN \"by object\" ($what = \"say \\\"hi\\\" \\\\ now\")"),
            (std::vector<std::string>{"say \"hi\" \\ now"}));

  define("DEFINE QUERY \"in list\" ($a, $b) AS { RECALL facts WHERE subject IN ($a, $b) }");
  EXPECT_EQ(objects("RUN \"in list\" ($a = \"bob\", $b = \"7\")"), (std::vector<std::string>{"3", "jam"}));

  // A hash, a number and an array each parse as the literal they are.
  define("DEFINE QUERY \"by hash\" ($h) AS { EXISTS facts WHERE hash = $h }");
  EXPECT_EQ(run(fmt::format("RUN \"by hash\" ($h = sha256:{})", tea_))["exists"], true);
  define("DEFINE QUERY \"latest\" ($n) AS { RECALL facts WHERE subject = \"ann\" LIMIT $n }");
  EXPECT_EQ(run("RUN \"latest\" ($n = 1.0)")["grains"].size(), 1u);
  define("DEFINE QUERY \"tagged\" ($t) AS { RECALL facts WHERE subject = \"ann\" AND tags = $t }");
  EXPECT_EQ(run("RUN \"tagged\" ($t = [\"a\", 2])")["type"], "grains");

  // $id never touches $identity, and "$id" in a string literal is text.
  define("DEFINE QUERY \"prefix\" ($id, $identity) AS { RECALL facts WHERE subject = $identity AND object = $id }");
  EXPECT_EQ(objects("RUN \"prefix\" ($id = \"tea\", $identity = \"ann\")"), (std::vector<std::string>{"tea"}));
  define("DEFINE QUERY \"literal\" ($id) AS { RECALL facts WHERE subject = \"$id\" }");
  EXPECT_TRUE(objects("RUN \"literal\" ($id = \"ann\")").empty());

  // ABOUT "$topic" stays a phrase; the plain replacement would have made
  // ABOUT ""tea"" and broken the body.
  define("DEFINE QUERY \"about\" ($topic) AS { RECALL facts ABOUT \"$topic\" }");
  EXPECT_EQ(run("RUN \"about\" ($topic = \"tea\")")["type"], "grains");
}

TEST_F(SavedQueries, DefaultsMissingAndUnusedParameters) {
  define("DEFINE QUERY \"q\" ($who = \"bob\") AS { RECALL facts WHERE subject = $who }");
  EXPECT_EQ(objects("RUN \"q\""), (std::vector<std::string>{"jam"}));
  EXPECT_EQ(objects("RUN \"q\" ($who = \"7\")"), (std::vector<std::string>{"3"}));

  auto unused = exec("RUN \"q\" ($x = 1, $who = \"7\")");
  ASSERT_TRUE(unused) << unused.error().to_string();
  EXPECT_EQ(unused->warnings, (Warnings{"CAL-W006: Parameter \"$x\" supplied but not used in query \"q\""}));

  define("DEFINE QUERY \"r\" ($who, $n = 2) AS { RECALL facts WHERE subject = $who LIMIT $n }");
  EXPECT_EQ(error("RUN \"r\" ($n = 1)"), "CAL-E056: Missing required parameter \"$who\" for query \"r\"");
  EXPECT_FALSE(facade_->get_query("r")->last_run_at);
  EXPECT_EQ(error("RUN \"nobody\""), "CAL-E051: Saved query \"nobody\" not found");
}

// Bodies stored by others are judged again when they run.
TEST_F(SavedQueries, StoredBodiesAreCheckedAtRun) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"writes", "ADD fact SET subject = \"x\" SET relation = \"r\" SET object = \"o\" REASON \"why\""},
      {"runs", "RUN \"writes\""},
      {"broken", "RECALL facts WHERE subject = $who AND"},
      {"injects", "RECALL facts WHERE subject = $who"},
  };
  for (const auto& [name, body] : rows) put_meta_row(*facade_, "qry:" + name, json({{"body", body}}).dump());
  reopen();
  EXPECT_EQ(error("RUN \"writes\""), "CAL-E058: Write statement \"ADD\" not allowed in DEFINE QUERY body");
  EXPECT_EQ(error("RUN \"runs\""), "CAL-E057: RUN is not allowed inside DEFINE QUERY body");
  const std::string broken = error("RUN \"broken\" ($who = \"ann\")");
  EXPECT_TRUE(broken.starts_with("CAL-E059: Invalid query body: CAL-E0")) << broken;
  // A value cannot add syntax: this is one odd subject, not an OR.
  EXPECT_TRUE(objects("RUN \"injects\" ($who = \"x\\\" OR subject = \\\"ann\")").empty());
  EXPECT_EQ(run("EXISTS facts WHERE subject = \"x\"")["exists"], false);
}

TEST_F(SavedQueries, CallerOptionsMergeOverTheBody) {
  define("DEFINE QUERY \"likes\" ($who) AS { RECALL facts WHERE subject = $who | ORDER BY object ASC }");
  const json all = run("RUN \"likes\" ($who = \"ann\")");
  ASSERT_EQ(all["grains"].size(), 2u) << all.dump();
  EXPECT_EQ(all["grains"][0]["fields"]["object"], "say \"hi\" \\ now");
  // The caller's stages follow the body's.
  const json first = run("RUN \"likes\" ($who = \"ann\") | LIMIT 1");
  ASSERT_EQ(first["grains"].size(), 1u);
  EXPECT_EQ(first["grains"][0]["fields"]["object"], "say \"hi\" \\ now");
  EXPECT_EQ(run("RUN \"likes\" ($who = \"ann\") | COUNT"), json({{"type", "count"}, {"count", 2}}));

  // A stored COUNT keeps its meaning.
  define("DEFINE QUERY \"how many\" ($who) AS { RECALL facts WHERE subject = $who | COUNT }");
  EXPECT_EQ(run("RUN \"how many\" ($who = \"ann\")"), json({{"type", "count"}, {"count", 2}}));

  // FORMAT: the caller's replaces the body's.
  define("DEFINE QUERY \"listed\" ($who) AS { RECALL facts WHERE subject = $who FORMAT csv }");
  EXPECT_EQ(run("RUN \"listed\" ($who = \"bob\")")["format"], "csv");
  EXPECT_EQ(run("RUN \"listed\" ($who = \"bob\") FORMAT markdown")["format"], "markdown");
}

TEST_F(SavedQueries, LastRunChangesOnlyAfterASuccessfulRun) {
  put_meta_row(*facade_, "qry:weekly",
               R"({"body":"RECALL facts WHERE subject = $who","params":[["who",null]],"last_run_at":7})");
  reopen();
  EXPECT_TRUE(error("RUN \"weekly\"").starts_with("CAL-E056"));
  EXPECT_EQ(facade_->get_query("weekly")->last_run_at, 7u);

  // The run stands when its time cannot be written; memory keeps the old time.
  refuse_meta_writes(*facade_, true);
  EXPECT_EQ(objects("RUN \"weekly\" ($who = \"bob\")"), (std::vector<std::string>{"jam"}));
  EXPECT_EQ(facade_->get_query("weekly")->last_run_at, 7u);
  refuse_meta_writes(*facade_, false);

  EXPECT_EQ(objects("RUN \"weekly\" ($who = \"bob\")"), (std::vector<std::string>{"jam"}));
  EXPECT_GT(*facade_->get_query("weekly")->last_run_at, 7u);
}

TEST_F(SavedQueries, DefinitionsSurviveReopening) {
  define("DEFINE QUERY \"kept\" ($who) DESCRIPTION \"d\" AS { RECALL facts WHERE subject = $who }");
  EXPECT_EQ(run("DEFINE TEMPLATE brief AS \"{{subject}}\"")["type"], "template_defined");
  reopen();
  EXPECT_EQ(objects("RUN \"kept\" ($who = \"bob\")"), (std::vector<std::string>{"jam"}));
  EXPECT_TRUE(facade_->get_template("brief"));
}

// Every built-in binds and parses with its parameters and its ASSEMBLE body
// runs, but for two that ask facts and consensuses for session_id, a field
// those types do not have (RECALL refuses it before asking the store).
TEST_F(SavedQueries, EveryBuiltinRuns) {
  for (const BuiltinQuery& q : builtin_queries()) {
    std::string bindings;
    for (std::string_view p : q.params) bindings += fmt::format("{}${} = \"ann\"", bindings.empty() ? "" : ", ", p);
    const std::string text = fmt::format("RUN \"{}\" ({})", q.name, bindings);
    auto r = exec(text);
    if (q.name == "Conversation Resume" || q.name == "Meeting Debrief") {
      ASSERT_FALSE(r) << q.name << " runs now";
      EXPECT_TRUE(r.error().to_string().starts_with("CAL-E060: Field \"session_id\"")) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_FALSE(std::holds_alternative<payload::Unsupported>(r->payload.node)) << text;
    for (const std::string& w : r->warnings) EXPECT_FALSE(w.starts_with("CAL-W006")) << text << ": " << w;
  }
}

}  // namespace
}  // namespace orrindb_cal
