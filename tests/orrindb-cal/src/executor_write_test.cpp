// The write statements against a fake store: the fields and arguments sent,
// the answers to store failures, and the ACCUMULATE failures the store
// classifies with their log events.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "orrindb-cal/src/executor.h"
#include "quarn_core/log.h"
#include "tests/orrindb-cal/src/recording_facade.h"

namespace orrindb_cal {
namespace {

using executor_test::RecordingFacade;

// The result of one statement as the Python method sees it: the payload's
// JSON text, or the error's text.
std::string answer(const CalResult<CalExecResult>& r) {
  return r ? to_json_text(r->payload) : "error: " + r.error().to_string();
}
// The same for execute_statement, which returns the bare payload without the hash, count and
// warnings that execute() puts around it.
std::string answer(const CalResult<CalResultPayload>& r) {
  return r ? to_json_text(*r) : "error: " + r.error().to_string();
}

// ---- What is sent to the store

TEST(CalWriteStatements, FieldsSentToTheStore) {
  // One fake store serves the whole test, so last_type and last_fields hold what the latest write
  // sent. They have to be read before the next statement runs.
  RecordingFacade f;
  f.default_ns = "home";
  CalExecutor ex;
  Warnings w;
  CalQuery context;

  AddStmt add;
  add.grain_type = GrainTypeSingular::Fact;
  // Values that need conversion: JSON has no form for NaN or infinity, so both appear as null, and
  // a hash inside an array goes out as its bare text.
  add.fields = {{std::nullopt, "subject", Value::string("a")},
                {std::nullopt, "weight", Value::of_number(std::numeric_limits<double>::quiet_NaN())},
                {std::nullopt, "size", Value::of_number(std::numeric_limits<double>::infinity())},
                {std::nullopt, "tags", Value::array({Value::string("x"), Value::of_boolean(true), Value::hash("ab")})}};
  add.reason = "why";
  auto added = ex.execute_statement(CalStatement{add}, f, context, w);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(f.last_type, "fact");
  // The reason travels as the field add_reason and the namespace comes from the store's default.
  // The dump lists keys by name, not in the order of the statement.
  EXPECT_EQ(f.last_fields.dump(),
            R"({"add_reason":"why","namespace":"home","size":null,"subject":"a","tags":["x",true,"ab"],"weight":null})");

  // SUPERSEDE sends a parameter as its text; the current grain is read first.
  SupersedeStmt sup;
  // SUPERSEDE accepts the hash with its prefix, and the message below names the bare digits. A
  // missing grain gives an unsupported payload and not an error.
  sup.hash = "sha256:" + std::string(64, 'b');
  sup.set_clauses = {{std::nullopt, "object", Value::parameter("who")}};
  auto superseded = ex.execute_statement(CalStatement{sup}, f, context, w);
  EXPECT_EQ(answer(superseded),
            R"({"type":"unsupported","statement":"supersede","message":"cannot retrieve grain for SUPERSEDE: )"
            R"(MEM-E001: grain not found: )" + std::string(64, 'b') + R"("})");
  // Four hex digits make two bytes, hence "got 2" in the message.
  sup.hash = "sha256:abcd";
  EXPECT_EQ(answer(ex.execute_statement(CalStatement{sup}, f, context, w)),
            R"({"type":"unsupported","statement":"supersede","message":"invalid hash: FMT-E001: format error: )"
            R"(hash must be 32 bytes, got 2"})");

  SupersedeWorkflowStmt swf;
  swf.hash = std::string(64, 'c');
  swf.nodes = {"a", "b"};
  swf.edges = {{"a", "b", "ok", std::nullopt}};
  // Two bindings for one node: the later one wins, so a ends up with 22, and the prefix is added
  // on the way out.
  swf.bindings = {{"a", "11"}, {"a", "22"}};
  swf.reason = "tune";
  ASSERT_TRUE(ex.execute_statement(CalStatement{swf}, f, context, w));
  EXPECT_EQ(f.last_type, "workflow");
  // Unlike ADD, this sends no namespace, although the store has the default "home".
  EXPECT_EQ(f.last_fields.dump(),
            R"({"bindings":{"a":"sha256:22"},"edges":[{"cond":"ok","dst":"b","src":"a"}],"nodes":["a","b"],)"
            R"("supersede_reason":"tune"})");

  AccumulateStmt acc;
  // A target found by subject and relation instead of by hash, so the hash member stays empty.
  acc.target = {AccumulateTarget::Kind::TipResolved, "", "ada", "visits", std::nullopt};
  acc.add_ops = {{std::nullopt, "hits", 1}};
  acc.set_ops = {{std::nullopt, "note", Value::parameter("n")}};
  acc.reason = "r";
  EXPECT_EQ(answer(ex.execute_statement(CalStatement{acc}, f, context, w)),
            fmt::format(R"({{"type":"accumulated","old_hash":"{}","new_hash":"{}","deltas":[)"
                        R"({{"field":"hits","old_value":1.0,"new_value":2.0}}]}})",
                        std::string(62, '0') + "03", std::string(62, '0') + "04"));
  // The set fields and the reason go out as fields, with the parameter n written as $n. The added
  // amount is not among them; it shows up in the deltas of the answer, where 1.0 plus 1 gives 2.0.
  EXPECT_EQ(f.last_fields.dump(), R"({"note":"$n","supersede_reason":"r"})");

  // A PURGE with nothing set sends the defaults checked below: 30 days, a limit of 1000 and a null
  // namespace.
  PurgeStmt purge;
  auto purged = ex.execute_statement(CalStatement{purge}, f, context, w);
  EXPECT_EQ(answer(purged), R"({"type":"purged","count":5})");
  EXPECT_EQ(f.last_fields.dump(), R"({"days":30.0,"limit":1000,"ns":null})");
  // Values that differ from the defaults, with a fraction of a day, show that each one is passed
  // through unrounded.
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
  // Upper-case digits are accepted, and the answer repeats them as written instead of in lower
  // case.
  const std::string upper(64, 'A');
  EXPECT_EQ(answer(ex.execute_statement(CalStatement{ForgetStmt{std::nullopt, {ForgetTarget::Kind::Hash, upper}}}, f,
                                        context, w)),
            R"({"type":"forgotten","target":"hash:)" + upper + R"(","count":1})");

  // From here on writes to the fake fail. ADD, ADD workflow and FORGET turn a storage error into
  // an unsupported payload that carries the store's text, so the caller sees a result and not an
  // error.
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
  f.extracted = 2;
  CalExecutor ex;
  // Three namespaces compete: the store's "home", the statement's "mine" and this one, which has
  // to win.
  ex.namespace_override = "session";
  AddStmt add;
  add.grain_type = GrainTypeSingular::Goal;
  add.fields = {{std::nullopt, "title", Value::string("t")}, {std::nullopt, "namespace", Value::string("mine")}};
  add.with_options = {AddWithOption::Sync, AddWithOption::ExtractMemories, AddWithOption::AutoRelate};
  Warnings w;
  auto r = ex.execute_statement(CalStatement{add}, f, CalQuery{}, w);
  EXPECT_EQ(answer(r), R"({"type":"added","hash":")" + std::string(62, '0') +
                           R"(01","grain_type":"goal","extracted_count":2,"extraction_warnings":["one date guessed"]})");
  EXPECT_EQ(f.last_fields.dump(), R"({"namespace":"session","title":"t"})");
  // The options are optional, so this must stop the test before they are read below.
  ASSERT_TRUE(f.last_options);
  EXPECT_EQ(f.last_options->sync, true);
  EXPECT_EQ(f.last_options->auto_relate, true);
  // An option that the statement does not name stays unset, which the store can tell apart from
  // one that is switched off.
  EXPECT_EQ(f.last_options->extract_event_date, std::nullopt);

  // ADD WORKFLOW gets the session namespace too; its count stays absent.
  auto wf = ex.execute("ADD workflow \"w\" a -> b REASON \"r\"", f);
  EXPECT_EQ(answer(wf), R"({"type":"added","hash":")" + std::string(62, '0') + R"(02","grain_type":"workflow"})");
  // The edges are plain source and target pairs with no cond key, as the arrow carries no
  // condition. The REASON is not among the fields, unlike the add_reason of a plain ADD.
  EXPECT_EQ(f.last_fields.dump(), R"({"edges":[{"dst":"b","src":"a"}],"name":"w","namespace":"session","nodes":["a","b"]})");
  EXPECT_EQ(wf->result_count, 1u);
}

// ---- ACCUMULATE failures the store classifies

TEST(CalWriteStatements, AccumulateFailuresAndTheirLogEvents) {
  using E = orrindb_core::OrrinDbError;
  using quarn_core::log::Level;
  // Holds its own copies of the text, so events can be checked after the logging call has
  // returned.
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
  // The answer and the log differ on purpose for the internal failure: the detail "lost the row"
  // goes to the log, while the caller sees just the code and a general sentence. Backpressure is
  // logged as a warning, the other two as errors.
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
    // Emptied for each case, so the size check below counts the events of this one statement.
    events.clear();
    // The subject and relation in the WHERE clause are what the CAL-E083 and CAL-E085 texts quote
    // back.
    auto r = ex.execute(R"(ACCUMULATE fact WHERE subject = "ada" AND relation = "visits" ADD n = 1 REASON "x")", f);
    EXPECT_EQ(answer(r), c.text);
    if (!r) {
      EXPECT_TRUE(r.error().position().has_value());
    }
    // Must hold before events[0] is read, and it also rules out a failure that is logged twice.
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
    // The retry failure just above has logged an event, which would otherwise spoil the check for
    // an empty list.
    events.clear();
    // An ordinary store error takes the other route: it becomes an unsupported payload with the
    // store's text, and no event is logged.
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
