// EXPLAIN and DESCRIBE through the executor: plans read from the syntax tree
// alone (over a recording facade, so any store access shows), and the
// self-description with its keys in byte order, over a real memory where
// the registries matter.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/parser.h"
#include "tests/orrindb-cal/src/facade_test_util.h"
#include "tests/orrindb-cal/src/recording_facade.h"

namespace orrindb_cal {
namespace {

using executor_test::RecordingFacade;
using nlohmann::json;

// Checks the plan that EXPLAIN returns and the info object that DESCRIBE returns by running a
// query through CalExecutor and reading the payload's JSON text back. plan_of is the road for
// EXPLAIN written as text: it hands back the plan part, or a null json when execution failed, so
// the caller's comparisons fail without touching a missing payload. The plan tests run on a
// RecordingFacade, whose recorded calls show store access; statements without text are built as
// trees and go to execute_statement. The DESCRIBE tests open a memory of their own, because
// templates and saved queries must first be defined in it.
json plan_of(const CalExecutor& ex, const CalStoreFacade& f, std::string_view query) {
  auto r = ex.execute(query, f);
  EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().to_string());
  if (!r) return json();
  const json out = json::parse(to_json_text(r->payload));
  EXPECT_EQ(out["type"], "explain");
  return out["plan"];
}

struct PlanCase {
  std::string query;
  std::string statement_type;
  // A json rather than a string, so that a row can expect null: RECALL * and the statements
  // planned without a grain type do.
  json grain_type;
  std::string routing;
  std::vector<std::string> indexes;
  // Without the namespace note, which is the same for the whole table and is appended in the
  // comparison.
  std::string cost;
  std::vector<std::string> filters;
  std::vector<std::string> pipeline;
};

// The index follows from the conditions: subject gives the hexastore, ABOUT gives bm25_fts, and
// both together give hybrid_rrf. ABOUT with only confidence stays plain bm25, so confidence earns
// no index. With neither, the estimate is a full scan. The FORGET row has a hash of eight digits
// and still gets a plan, because the text is only echoed as a filter entry.
TEST(CalExplain, PlansByStatementKind) {
  const std::string session = " (namespace: from session)";
  const std::vector<PlanCase> cases = {
      {"EXPLAIN RECALL facts WHERE subject = \"ann\"", "recall", "fact", "structural", {"hexastore"},
       "O(log n) index lookup", {"subject", "namespace_scope (session)"}, {"execute_recall"}},
      {"EXPLAIN RECALL facts ABOUT \"tea\" WHERE subject = \"ann\"", "recall", "fact", "hybrid_rrf",
       {"bm25_fts", "hexastore"}, "O(log n) hybrid with RRF fusion", {"subject", "namespace_scope (session)"},
       {"execute_recall"}},
      {"EXPLAIN RECALL facts ABOUT \"tea\" WHERE confidence >= 0.5", "recall", "fact", "bm25", {"bm25_fts"},
       "O(log n) index lookup", {"confidence", "namespace_scope (session)"}, {"execute_recall"}},
      {"EXPLAIN RECALL * WHERE (subject = \"a\") OR ((subject = \"b\") AND NOT (relation = \"c\")) SINCE \"7d\"",
       "recall", nullptr, "structural", {"hexastore"}, "O(log n) index lookup",
       {"subject", "relation", "temporal", "namespace_scope (session)"}, {"execute_recall"}},
      {"EXPLAIN RECALL events RECENT 3 | ORDER BY confidence DESC | LIMIT 5", "recall", "event", "structural", {},
       "O(n) full scan", {"namespace_scope (session)"}, {"execute_recall", "ORDER BY confidence DESC", "LIMIT 5"}},
      {"EXPLAIN ADD fact SET subject = \"a\" SET relation = \"b\" SET object = \"c\" REASON \"r\"", "add", nullptr,
       "unknown", {}, "O(n) full scan", {"namespace_scope (session)"}, {"execute_add"}},
      {"EXPLAIN EXISTS goals WHERE subject = \"a\"", "exists", "goal", "structural", {"hexastore"},
       "O(log n) index lookup", {"subject", "namespace_scope (session)"}, {"execute_exists"}},
      {"EXPLAIN BATCH { RECALL facts WHERE subject = \"a\" FORMAT csv; RECALL events RECENT 2; "
       "EXISTS facts WHERE subject = \"b\" }",
       "batch", nullptr, "parallel_batch", {}, "O(n) full scan",
       {"parallel_execution: 3 statements", "per_entry_format", "namespace_scope (session)"}, {"execute_batch"}},
      {"EXPLAIN FORGET sha256:abababab", "forget", nullptr, "destructive_forget", {"blobs_partition"},
       "O(log n) index lookup", {"hash: abababab", "namespace_scope (session)"}, {"execute_forget"}},
      {"EXPLAIN RUN \"Task Executor\" ($user_id = \"a\")", "run_query", nullptr, "saved_query_execute",
       {"meta_partition"}, "O(log n) index lookup", {"query_name: Task Executor", "namespace_scope (session)"},
       {"execute_run_query"}},
  };
  RecordingFacade f;
  f.default_ns = "shared";
  const CalExecutor ex;
  for (const PlanCase& c : cases) {
    // Cleared for each row, so that a store call is charged to the query that made it.
    f.calls.clear();
    const json plan = plan_of(ex, f, c.query);
    // Compares the whole object, so an extra or missing key fails as well. Key order plays no part
    // here, since json keeps object keys sorted.
    EXPECT_EQ(plan, json({{"statement_type", c.statement_type},
                          {"grain_type", c.grain_type},
                          {"query_routing", c.routing},
                          {"index_usage", c.indexes},
                          {"estimated_cost", c.cost + session},
                          {"filters", c.filters},
                          {"pipeline", c.pipeline}}))
        << c.query;
    // Holds for the writing rows too: explaining ADD or FORGET must leave the store alone.
    EXPECT_TRUE(f.store_calls().empty()) << c.query;
  }
}

TEST(CalExplain, ScopeEntriesAndNamespaceNotes) {
  RecordingFacade f;
  CalExecutor ex;
  const std::string q = "EXPLAIN RECALL facts WHERE subject = \"ann\"";
  // With neither an override nor a default namespace, the filters hold only the query's own field
  // and the cost says "not set".
  json plan = plan_of(ex, f, q);
  EXPECT_EQ(plan["filters"], json({"subject"}));
  EXPECT_EQ(plan["estimated_cost"], "O(log n) index lookup (namespace: not set)");

  ex.namespace_override = "team";
  ex.user_override = "u";
  ex.tier1_enabled = false;
  // A default namespace is present as well, to show that the override wins: no namespace_scope
  // entry appears and the cost names the token as the source.
  f.default_ns = "shared";
  plan = plan_of(ex, f, q);
  EXPECT_EQ(plan["filters"], json({"subject", "namespace_override (capability token)",
                                   "user_id_override (capability token)", "tier1_disabled (read-only mode)"}));
  EXPECT_EQ(plan["estimated_cost"], "O(log n) index lookup (namespace: from capability token)");
  // The JSON text keeps the plan's own key order.
  auto r = ex.execute(q, f);
  ASSERT_TRUE(r);
  // Compared as raw text because parsing into json would sort the keys and hide their order.
  EXPECT_TRUE(to_json_text(r->payload).starts_with(R"({"type":"explain","plan":{"statement_type":"recall",)"
                                                   R"("grain_type":"fact","query_routing":"structural",)"))
      << to_json_text(r->payload);
}

TEST(CalExplain, FilterNamesOnceInFirstSeenOrder) {
  auto r = parse_with_params(
      "RECALL facts WHERE (relation = \"a\" OR subject = \"b\") AND NOT (relation = \"c\") AND object IS NULL");
  ASSERT_TRUE(r) << r.error().to_string();
  // Starts with a name already in it, as if collected earlier. The walk meets relation, subject,
  // relation, object; the second relation and the object are already present, so only relation and
  // subject are appended.
  std::vector<std::string> names{"object"};
  collect_filter_names(r->statement.get<RecallStmt>()->where_clause->condition, names);
  EXPECT_EQ(names, (std::vector<std::string>{"object", "relation", "subject"}));
}

// PURGE and FORGET of a user have no CAL text; a host can still hand the
// executor the statements.
TEST(CalExplain, StatementsWithoutCalText) {
  PurgeStmt purge;
  purge.min_age_days = 2.5;
  purge.namespace_ = "n";
  purge.limit = 10;
  ForgetStmt forget;
  forget.target = ForgetTarget{ForgetTarget::Kind::User, "u1"};
  RecordingFacade f;
  // The statement is wrapped in an ExplainStmt and sent past the parser. execute_statement returns
  // the bare payload, not a CalExecResult, so it is turned into text directly.
  const auto plan = [&](CalStatement inner) {
    CalQuery q;
    q.statement = CalStatement{ExplainStmt{std::nullopt, std::move(inner)}};
    Warnings warnings;
    auto r = CalExecutor{}.execute_statement(q.statement, f, q, warnings);
    EXPECT_TRUE(r);
    return r ? json::parse(to_json_text(*r))["plan"] : json();
  };
  const json p = plan(CalStatement{purge});
  EXPECT_EQ(p["query_routing"], "destructive_purge_stale");
  // Each purge field that is set becomes one "name: value" entry, and the fraction in 2.5
  // survives. No scope entry follows, because neither the facade nor the executor has a namespace
  // here.
  EXPECT_EQ(p["filters"], json({"min_age_days: 2.5", "namespace: n", "batch_limit: 10"}));
  EXPECT_EQ(p["estimated_cost"], "O(log n) hybrid with RRF fusion (namespace: not set)");
  const json u = plan(CalStatement{forget});
  // Forgetting a user names the key store beside the blobs; the plan for forgetting one hash names
  // blobs_partition alone.
  EXPECT_EQ(u["index_usage"], json({"blobs_partition", "key_store"}));
  EXPECT_EQ(u["filters"], json({"user: u1"}));
}

// ---- DESCRIBE

class CalDescribe : public ::testing::Test {
 protected:
  void SetUp() override {
    facade_ = facade_test::open_facade(dir_ / "m.db", "shared");
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // facade_ freely.
    ASSERT_TRUE(facade_);
  }
  // The payload's text, and its info as a value.
  std::string text(std::string_view query) const {
    // Returns an empty text when execution fails; info relies on that to tell failure from a
    // payload.
    auto r = ex_.execute(query, *facade_);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().to_string());
    return r ? to_json_text(r->payload) : "";
  }
  json info(std::string_view query) const {
    const std::string t = text(query);
    // Parsing an empty text would throw, so a failed query gives a null json instead.
    return t.empty() ? json() : json::parse(t)["info"];
  }

  // Declared before facade_, and so destroyed after it: the directory outlives the open memory
  // inside it.
  store_test::TempDir dir_;
  std::unique_ptr<OrrinDbFacade> facade_;
  CalExecutor ex_;
};

TEST_F(CalDescribe, GrainTypesAndFields) {
  // Raw text, so that the byte order of the keys is checked along with the values. The type is
  // echoed in the plural, as the query wrote it.
  EXPECT_EQ(text("DESCRIBE facts"),
            R"({"type":"describe","info":{"common_fields":["namespace","user_id","created_at","tags","importance"],)"
            R"("grain_type":"facts","specific_fields":["subject","relation","object","confidence","session_id"]}})");
  // "grains" stands for all types: it is reported as "*" and has no fields specific to it.
  EXPECT_EQ(info("DESCRIBE grains")["specific_fields"], json::array());
  EXPECT_EQ(info("DESCRIBE grains")["grain_type"], "*");
  EXPECT_EQ(info("DESCRIBE skills")["specific_fields"].size(), 10u);

  const json all = info("DESCRIBE fields");
  // Without a type the info holds the field list alone; naming one adds grain_type but leaves the
  // list unchanged.
  EXPECT_EQ(all.size(), 1u) << all.dump();
  ASSERT_EQ(all["fields"].size(), 10u);
  EXPECT_EQ(all["fields"][2],
            json({{"name", "object"}, {"type", "string"}, {"filterable", true}, {"sortable", false}}));
  EXPECT_EQ(all["fields"][5]["type"], "timestamp");
  const json one = info("DESCRIBE fields events");
  EXPECT_EQ(one["grain_type"], "events");
  EXPECT_EQ(one["fields"], all["fields"]);
  // Keys in byte order inside the entries too.
  EXPECT_NE(text("DESCRIBE fields").find(R"({"filterable":true,"name":"subject","sortable":true,"type":"string"})"),
            std::string::npos);
}

TEST_F(CalDescribe, SchemaCapabilitiesServerGrammar) {
  // These settings belong to the executor, not the memory, so the changed values must show up in
  // the answers. default_limit is left alone and stays 50.
  ex_.tier1_enabled = false;
  ex_.max_limit = 77;
  const json schema = info("DESCRIBE schema");
  EXPECT_EQ(schema["tier1_enabled"], false);
  EXPECT_EQ(schema["max_limit"], 77);
  EXPECT_EQ(schema["default_limit"], 50);
  EXPECT_EQ(schema["grain_types"].size(), 11u);
  EXPECT_EQ(schema["common_fields"].size(), 12u);
  EXPECT_EQ(schema["pipeline_stages"].size(), 11u);

  EXPECT_EQ(text("DESCRIBE server"),
            R"({"type":"describe","info":{"build_features":["cal"],"cal_version":1,"conformance_level":2,)"
            R"("name":"orrindb","version":"1.0.5","vxm_version":"1.2"}})");
  const json caps = info("DESCRIBE capabilities");
  EXPECT_EQ(caps["supported_statements"].size(), 17u);
  EXPECT_EQ(caps["supported_statements"][16], "RUN");
  EXPECT_EQ(caps["max_budget_tokens"], 100000);
  EXPECT_EQ(caps["max_sources"], 8);
  EXPECT_EQ(caps["tier1_enabled"], false);

  const json grammar = info("DESCRIBE grammar");
  // An assertion, because indexing a const json array past its end is undefined; entry 16 below is
  // the last of the 17.
  ASSERT_EQ(grammar["features"].size(), 17u);
  EXPECT_EQ(grammar["features"][4], "HISTORY DIFF");
  EXPECT_EQ(grammar["features"][16], "RECENT shorthand");
  EXPECT_EQ(grammar["version"], 1);
  EXPECT_EQ(grammar["conformance_level"], 2);
  EXPECT_EQ(grammar["grammar"], "CAL/1 grammar (simplified BNF)");
  EXPECT_TRUE(grammar["url"].is_string());
}

TEST_F(CalDescribe, TemplatesAndQueries) {
  ASSERT_TRUE(ex_.execute("DEFINE TEMPLATE brief AS \"{{subject}}\"", *facade_));
  // One parameter without a default and one each with a number, a boolean and a text, to show how
  // each is listed.
  ASSERT_TRUE(ex_.execute("DEFINE QUERY \"mine\" ($who, $n = 2, $flag = true, $tag = \"x\") DESCRIPTION \"d\" AS "
                          "{ RECALL facts WHERE subject = $who }",
                          *facade_));

  const json templates = info("DESCRIBE templates")["templates"];
  // Measured against the facade's own list, so the number of templates already present is not
  // fixed here.
  ASSERT_EQ(templates.size(), facade_->list_templates().size());
  bool found = false;
  for (const auto& t : templates) {
    EXPECT_EQ(t.size(), 4u) << t.dump();
    if (t["name"] == "brief") {
      found = true;
      EXPECT_EQ(t["builtin"], false);
      EXPECT_EQ(t["parent"], nullptr);
    }
  }
  EXPECT_TRUE(found);

  const json queries = info("DESCRIBE queries")["queries"];
  ASSERT_EQ(queries.size(), 19u);
  // The newly defined query comes first. The entry after it was not defined by this test and has
  // no update time, whereas "mine" has a number.
  EXPECT_EQ(queries[0]["name"], "mine");
  EXPECT_EQ(queries[0]["param_count"], 4);
  EXPECT_EQ(queries[0]["last_run_at"], nullptr);
  EXPECT_TRUE(queries[0]["updated_at"].is_number());
  EXPECT_EQ(queries[1]["updated_at"], nullptr);

  const json q = info("DESCRIBE QUERY \"mine\"");
  // The stored body is the text between the braces without the spaces around it, and body_size is
  // its length in bytes.
  EXPECT_EQ(q["body"], "RECALL facts WHERE subject = $who");
  EXPECT_EQ(q["body_size"], q["body"].get<std::string>().size());
  EXPECT_EQ(q["description"], "d");
  EXPECT_EQ(q["builtin"], false);
  // Defaults are listed as text whatever their type: 2 becomes "2" and true becomes "true". Only
  // $who, which has no default, is required and shows null. The list keeps the order of the
  // definition.
  EXPECT_EQ(q["params"], json::parse(R"([{"default":null,"name":"who","required":true},
                                         {"default":"2","name":"n","required":false},
                                         {"default":"true","name":"flag","required":false},
                                         {"default":"x","name":"tag","required":false}])"));

  auto missing = ex_.execute("DESCRIBE QUERY \"nope\"", *facade_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "CAL-E051: Saved query \"nope\" not found");
}

}  // namespace
}  // namespace orrindb_cal
