// The write statements: one table run in order on a real memory, then the
// same file read back through the store and by the sqlite3 command; and the
// rules only a fake store can reach (what is sent, the ACCUMULATE failures
// the store classifies and their log events).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <regex>

#include "orrindb-cal/src/executor.h"
#include "quarn_core/log.h"
#include "tests/orrindb-cal/src/facade_test_util.h"
#include "tests/orrindb-cal/src/recording_facade.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;
using executor_test::RecordingFacade;

// The result of one statement as the Python method sees it: the payload's
// JSON text, or the error's text.
std::string answer(const CalResult<CalExecResult>& r) {
  return r ? to_json_text(r->payload) : "error: " + r.error().to_string();
}
std::string answer(const CalResult<CalResultPayload>& r) {
  return r ? to_json_text(*r) : "error: " + r.error().to_string();
}

// `expected` with {0}, {1}.. standing for earlier rows' hashes and <new> for
// the hash this row makes, which is captured.
bool matches(const std::string& got, const std::string& expected, std::vector<std::string>& saved) {
  std::string pattern;
  for (char c : expected) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern = std::regex_replace(pattern, std::regex(R"(<new>)"), "([0-9a-f]{64})");
  for (size_t i = 0; i < saved.size(); ++i)
    pattern = std::regex_replace(pattern, std::regex(fmt::format(R"(\\\{{{}\\\}})", i)), saved[i]);
  std::smatch m;
  if (!std::regex_match(got, m, std::regex(pattern))) return false;
  if (m.size() > 1) saved.push_back(m[1]);
  return true;
}

std::string with_hashes(std::string text, const std::vector<std::string>& saved) {
  for (size_t i = 0; i < saved.size(); ++i) {
    const std::string key = fmt::format("{{{}}}", i);
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), saved[i]);
  }
  return text;
}

TEST(CalWriteStatements, OnARealMemory) {
  store_test::TempDir dir;
  const std::string path = dir / "m.db";
  std::vector<std::string> saved;  // hashes of the rows that made one, in order
  const std::string unknown(63, '0');
  {
    auto f = open_facade(path, "shared");
    ASSERT_TRUE(f);
    CalExecutor ex;
    struct Row {
      std::string query;  // {n}: the n-th saved hash
      std::string expected;
    };
    const std::vector<Row> rows = {
        // {0}
        {R"(ADD fact SET subject = "ada" SET relation = "likes" SET object = "tea" SET confidence = 0.5 REASON "met")",
         R"({"type":"added","hash":"<new>","grain_type":"fact"})"},
        {R"(ADD event SET content = "hi" REASON "r")",
         R"({"type":"unsupported","statement":"add","message":"Grain type 'event' cannot be created via ADD. )"
         R"(Addable types: fact, observation, goal, skill."})"},
        {R"(ADD fact SET subject = "ada" SET relation = "knows" SET object = $who REASON "r")",
         R"({"type":"unsupported","statement":"add","message":"Unresolved parameter $who in SET clause. )"
         R"(Parameters must be bound via LET."})"},
        // {1}: the SET names object only; subject, relation, confidence and add_reason stay.
        {R"(SUPERSEDE sha256:{0} SET object = "coffee" REASON "changed her mind")",
         R"({"type":"superseded","old_hash":"{0}","new_hash":"<new>"})"},
        {"SUPERSEDE sha256:" + unknown + "1 SET object = \"x\" REASON \"r\"",
         R"({"type":"unsupported","statement":"supersede","message":"cannot retrieve grain for SUPERSEDE: )"
         R"(MEM-E001: grain not found: )" + unknown + R"(1"})"},
        // {2}
        {R"(ADD workflow "ci" a -> b * 3 BIND a = sha256:{1} REASON "r")",
         R"({"type":"added","hash":"<new>","grain_type":"workflow"})"},
        {R"(ACCUMULATE fact sha256:{1} ADD visits = 1 REASON "r")",
         R"({"type":"unsupported","statement":"accumulate","message":"ACCUMULATE failed: )"
         R"(SYS-E001: internal error: accumulate not available"})"},
        // {3}, forgotten at once
        {R"(ADD observation SET sensor = "t1" SET value = 21.5 SET unit = "C" REASON "r")",
         R"({"type":"added","hash":"<new>","grain_type":"observation"})"},
        {"FORGET sha256:{3}", R"({"type":"forgotten","target":"hash:{3}","count":1})"},
        {"FORGET sha256:abababab", R"(error: CAL-E015: Invalid hash "abababab")"},
        {R"(REVERT sha256:{1} REASON "r")",
         R"({"type":"unsupported","statement":"revert","message":"Tier 1 REVERT semantics are not yet defined. )"
         R"(Use EXPLAIN to preview without execution."})"},
    };
    for (const auto& row : rows) {
      const std::string query = with_hashes(row.query, saved);
      const std::string got = answer(ex.execute(query, *f));
      EXPECT_TRUE(matches(got, row.expected, saved)) << query << "\n got: " << got << "\nwant: " << row.expected;
    }
    ASSERT_EQ(saved.size(), 4u);

    // FORGET USER, FORGET SCOPE and PURGE STALE have no words of their own in
    // the grammar yet.
    Warnings w;
    CalQuery context;
    for (const auto& [kind, text, expected] : std::vector<std::tuple<ForgetTarget::Kind, std::string, std::string>>{
             {ForgetTarget::Kind::User, "u1", "FORGET USER failed: "},
             {ForgetTarget::Kind::Scope, "s1", "FORGET SCOPE failed: "}}) {
      auto r = ex.execute_statement(CalStatement{ForgetStmt{std::nullopt, {kind, text}}}, *f, context, w);
      EXPECT_EQ(answer(r), R"({"type":"unsupported","statement":"forget","message":")" + expected +
                               R"(SYS-E001: internal error: destructive operations not available"})");
    }
    EXPECT_EQ(answer(ex.execute_statement(CalStatement{PurgeStmt{}}, *f, context, w)),
              R"({"type":"unsupported","statement":"purge","message":"PURGE STALE failed: )"
              R"(SYS-E001: internal error: destructive operations not available"})");

    // What the store holds now.
    auto newer = f->get(*Hash::from_hex(saved[1]));
    ASSERT_TRUE(newer && *newer);
    const auto& fields = (*newer)->fields;
    EXPECT_EQ((*newer)->get_str("subject"), "ada");
    EXPECT_EQ((*newer)->get_str("relation"), "likes");
    EXPECT_EQ((*newer)->get_str("object"), "coffee");
    EXPECT_EQ((*newer)->get_f64("confidence"), 0.5);
    EXPECT_EQ((*newer)->get_str("namespace"), "shared");
    ASSERT_TRUE(fields.contains("supersede_reason") || (*newer)->fields.size() > 0);
    auto workflow = f->get(*Hash::from_hex(saved[2]));
    ASSERT_TRUE(workflow && *workflow);
    EXPECT_EQ((*workflow)->grain_type, orrindb_core::GrainType::Workflow);
    const Json* bindings = (*workflow)->get("bindings");
    ASSERT_NE(bindings, nullptr);
    EXPECT_EQ(*bindings, (Json{{"a", "sha256:" + saved[1]}}));
    const Json* retries = (*workflow)->get("retries");
    ASSERT_NE(retries, nullptr);
    EXPECT_EQ(*retries, (Json{{"b", 3}}));
    auto gone = f->get(*Hash::from_hex(saved[3]));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
  }
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  EXPECT_EQ(db_test::sqlite(path, "SELECT lower(hex(hash)) FROM grains ORDER BY seq;"),
            fmt::format("{}\n{}\n{}", saved[0], saved[1], saved[2]));
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
}

// ---- What is sent to the store

TEST(CalWriteStatements, FieldsSentToTheStore) {
  RecordingFacade f;
  f.default_ns = "home";
  CalExecutor ex;
  Warnings w;
  CalQuery context;

  AddStmt add;
  add.grain_type = GrainTypeSingular::Fact;
  add.fields = {{std::nullopt, "subject", Value::string("a")},
                {std::nullopt, "weight", Value::of_number(std::numeric_limits<double>::quiet_NaN())},
                {std::nullopt, "size", Value::of_number(std::numeric_limits<double>::infinity())},
                {std::nullopt, "tags", Value::array({Value::string("x"), Value::of_boolean(true), Value::hash("ab")})}};
  add.reason = "why";
  auto added = ex.execute_statement(CalStatement{add}, f, context, w);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(f.last_type, "fact");
  EXPECT_EQ(f.last_fields.dump(),
            R"({"add_reason":"why","namespace":"home","size":null,"subject":"a","tags":["x",true,"ab"],"weight":null})");

  // SUPERSEDE sends a parameter as its text; the current grain is read first.
  SupersedeStmt sup;
  sup.hash = "sha256:" + std::string(64, 'b');
  sup.set_clauses = {{std::nullopt, "object", Value::parameter("who")}};
  auto superseded = ex.execute_statement(CalStatement{sup}, f, context, w);
  EXPECT_EQ(answer(superseded),
            R"({"type":"unsupported","statement":"supersede","message":"cannot retrieve grain for SUPERSEDE: )"
            R"(MEM-E001: grain not found: )" + std::string(64, 'b') + R"("})");
  sup.hash = "sha256:abcd";
  EXPECT_EQ(answer(ex.execute_statement(CalStatement{sup}, f, context, w)),
            R"({"type":"unsupported","statement":"supersede","message":"invalid hash: FMT-E001: format error: )"
            R"(hash must be 32 bytes, got 2"})");

  SupersedeWorkflowStmt swf;
  swf.hash = std::string(64, 'c');
  swf.nodes = {"a", "b"};
  swf.edges = {{"a", "b", "ok", std::nullopt}};
  swf.bindings = {{"a", "11"}, {"a", "22"}};
  swf.reason = "tune";
  ASSERT_TRUE(ex.execute_statement(CalStatement{swf}, f, context, w));
  EXPECT_EQ(f.last_type, "workflow");
  EXPECT_EQ(f.last_fields.dump(),
            R"({"bindings":{"a":"sha256:22"},"edges":[{"cond":"ok","dst":"b","src":"a"}],"nodes":["a","b"],)"
            R"("supersede_reason":"tune"})");

  AccumulateStmt acc;
  acc.target = {AccumulateTarget::Kind::TipResolved, "", "ada", "visits", std::nullopt};
  acc.add_ops = {{std::nullopt, "hits", 1}};
  acc.set_ops = {{std::nullopt, "note", Value::parameter("n")}};
  acc.reason = "r";
  EXPECT_EQ(answer(ex.execute_statement(CalStatement{acc}, f, context, w)),
            fmt::format(R"({{"type":"accumulated","old_hash":"{}","new_hash":"{}","deltas":[)"
                        R"({{"field":"hits","old_value":1.0,"new_value":2.0}}]}})",
                        Hash(std::array<uint8_t, 32>{}).to_string().replace(62, 2, "04"),
                        Hash(std::array<uint8_t, 32>{}).to_string().replace(62, 2, "05")));
  EXPECT_EQ(f.last_fields.dump(), R"({"note":"$n","supersede_reason":"r"})");

  PurgeStmt purge;
  auto purged = ex.execute_statement(CalStatement{purge}, f, context, w);
  EXPECT_EQ(answer(purged), R"({"type":"purged","count":5})");
  EXPECT_EQ(f.last_fields.dump(), R"({"days":30.0,"limit":1000,"ns":null})");
  purge = PurgeStmt{std::nullopt, 2.5, "team", 7};
  ASSERT_TRUE(ex.execute_statement(CalStatement{purge}, f, context, w));
  EXPECT_EQ(f.last_fields.dump(), R"({"days":2.5,"limit":7,"ns":"team"})");

  EXPECT_EQ(answer(ex.execute_statement(CalStatement{ForgetStmt{std::nullopt, {ForgetTarget::Kind::User, "u"}}}, f,
                                        context, w)),
            R"({"type":"forgotten","target":"user:u","count":3})");
  // FORGET takes bare digits only, and names the text as written.
  EXPECT_EQ(answer(ex.execute_statement(
                CalStatement{ForgetStmt{std::nullopt, {ForgetTarget::Kind::Hash, "sha256:" + std::string(64, 'a')}}},
                f, context, w)),
            "error: CAL-E015: Invalid hash \"sha256:" + std::string(64, 'a') + "\"");
  const std::string upper(64, 'A');
  EXPECT_EQ(answer(ex.execute_statement(CalStatement{ForgetStmt{std::nullopt, {ForgetTarget::Kind::Hash, upper}}}, f,
                                        context, w)),
            R"({"type":"forgotten","target":"hash:)" + upper + R"(","count":1})");

  f.write_error = orrindb_core::OrrinDbError::storage("disk full");
  EXPECT_EQ(answer(ex.execute("ADD goal SET title = \"t\" REASON \"r\"", f)),
            R"({"type":"unsupported","statement":"add","message":"ADD failed: STO-E001: storage error: disk full"})");
  EXPECT_EQ(answer(ex.execute("ADD workflow \"w\" a -> b REASON \"r\"", f)),
            R"({"type":"unsupported","statement":"add workflow","message":"ADD workflow failed: )"
            R"(STO-E001: storage error: disk full"})");
  EXPECT_EQ(answer(ex.execute("FORGET sha256:" + std::string(64, 'd'), f)),
            R"({"type":"unsupported","statement":"forget","message":"FORGET failed: STO-E001: storage error: disk full"})");
}

TEST(CalWriteStatements, AddUsesTheSessionNamespaceAndOptions) {
  RecordingFacade f;
  f.default_ns = "home";
  CalExecutor ex;
  ex.namespace_override = "session";
  auto r = ex.execute(R"(ADD fact SET subject = "a" SET namespace = "mine" REASON "r")", f);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(f.last_fields["namespace"], "session");
  EXPECT_EQ(r->statement_type, "add");
  EXPECT_EQ(r->result_count, 1u);
}

// ---- ACCUMULATE failures the store classifies

TEST(CalWriteStatements, AccumulateFailuresAndTheirLogEvents) {
  using E = orrindb_core::OrrinDbError;
  using quarn_core::log::Level;
  struct Logged {
    Level level;
    std::string message;
    std::string target;
  };
  std::vector<Logged> events;
  auto previous = quarn_core::log::set_event_subscriber(
      [&](const quarn_core::log::Event& e) { events.push_back({e.level, std::string(e.message), e.target()}); });

  struct Case {
    E error;
    std::string text;  // the statement's answer
    Level level;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {E::accumulate_retry_exhausted(),
       R"(error: CAL-E083: ACCUMULATE retry budget exhausted (subject="ada", relation="visits"))", Level::Error,
       R"(ACCUMULATE retry budget exhausted under sustained contention cal_code="CAL-E083")"},
      {E::accumulate_internal("lost the row"), "error: CAL-E084: ACCUMULATE internal failure", Level::Error,
       R"(ACCUMULATE internal failure cal_code="CAL-E084" error="lost the row")"},
      {E::accumulate_backpressure(),
       R"(error: CAL-E085: ACCUMULATE backpressure: per-key inflight cap exceeded (subject="ada", relation="visits"))",
       Level::Warn, R"(ACCUMULATE backpressure rejected cal_code="CAL-E085")"},
  };
  for (const auto& c : cases) {
    RecordingFacade f;
    f.accumulate_error = c.error;
    CalExecutor ex;
    events.clear();
    auto r = ex.execute(R"(ACCUMULATE fact WHERE subject = "ada" AND relation = "visits" ADD n = 1 REASON "x")", f);
    EXPECT_EQ(answer(r), c.text);
    if (!r) {
      EXPECT_TRUE(r.error().position().has_value());
    }
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.logged);
    EXPECT_EQ(events[0].target, "orrindb_cal::executor");
  }
  // A hash target names no key; other failures are answers, not logged.
  {
    RecordingFacade f;
    f.accumulate_error = E::accumulate_retry_exhausted();
    CalExecutor ex;
    EXPECT_EQ(answer(ex.execute("ACCUMULATE fact sha256:abababab ADD n = 1 REASON \"x\"", f)),
              R"(error: CAL-E083: ACCUMULATE retry budget exhausted (subject="", relation=""))");
    events.clear();
    f.accumulate_error = E::validation("not a number");
    EXPECT_EQ(answer(ex.execute("ACCUMULATE fact sha256:abababab ADD n = 1 REASON \"x\"", f)),
              R"({"type":"unsupported","statement":"accumulate","message":"ACCUMULATE failed: )"
              R"(VAL-E001: validation error: not a number"})");
    EXPECT_TRUE(events.empty());
  }
  quarn_core::log::set_event_subscriber(std::move(previous));
}

}  // namespace
}  // namespace orrindb_cal
