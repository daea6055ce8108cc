// The write statements run in order on a real memory, as one table of
// statements and the answers expected; then the store and the sqlite3
// command read the closed file and find exactly the grains the answers name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <tuple>

#include "orrindb-cal/src/executor.h"
#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;

// The result of one statement as the Python method sees it: the payload's
// JSON text, or the error's text.
std::string answer(const CalResult<CalExecResult>& r) {
  return r ? to_json_text(r->payload) : "error: " + r.error().to_string();
}
std::string answer(const CalResult<CalResultPayload>& r) {
  return r ? to_json_text(*r) : "error: " + r.error().to_string();
}

std::string with_hashes(std::string text, const std::vector<std::string>& saved) {
  for (size_t i = 0; i < saved.size(); ++i) {
    const std::string key = fmt::format("{{{}}}", i);
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), saved[i]);
  }
  return text;
}

// `expected` with {0}, {1}.. standing for earlier rows' hashes and at most
// one <new> for the hash this row makes, which is then saved.
bool matches(const std::string& got, const std::string& expected, std::vector<std::string>& saved) {
  const std::string want = with_hashes(expected, saved);
  const size_t at = want.find("<new>");
  if (at == std::string::npos) return got == want;
  const std::string_view before(want.data(), at), after(want.data() + at + 5);
  if (got.size() != before.size() + 64 + after.size() || !got.starts_with(before) || !got.ends_with(after))
    return false;
  const std::string hash = got.substr(at, 64);
  if (hash.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  saved.push_back(hash);
  return true;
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
        {R"(ADD observation SET content = "21.5 C in the hall" SET sensor = "t1" SET value = 21.5 REASON "r")",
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
    // The reasons travel as fields of their own; the old grain's add_reason is kept.
    EXPECT_EQ((*newer)->get_str("supersede_reason"), "changed her mind") << Json(fields).dump();
    EXPECT_EQ((*newer)->get_str("add_reason"), "met") << Json(fields).dump();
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

}  // namespace
}  // namespace orrindb_cal
