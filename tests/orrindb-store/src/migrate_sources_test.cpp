// The importers of other memory systems' exports (mem0, zep, letta,
// langgraph), run over the hand-written exports in tests/fixtures/import:
// each imported twice with the reports compared whole, the rows counted by
// the sqlite3 command, then the stored grains read back.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/memory_tool.h"
#include "orrindb-store/src/migrate.h"
#include "tests/orrindb-store/src/store_test_util.h"
#include "tests/test_paths.h"

namespace {

using namespace store_test;
using namespace orrindb_store::migrate;
using orrindb_core::DeserializedGrain;
using orrindb_core::GrainType;

// The offset is taken into account, 01:23:45 at -07:00 being 08:23:45 UTC, and the fraction is cut
// to milliseconds: .678901 gives 678.
constexpr int64_t kIso = 1'721'463'825'678;  // 2024-07-20T01:23:45.678901-07:00

// Opened as binary so that the importer gets the file's exact bytes. A missing file fails the test
// but still returns an empty string, so the caller goes on with that.
std::string fixture(std::string_view name) {
  std::ifstream in(fmt::format("{}/tests/fixtures/import/{}", QUARN_SOURCE_DIR, name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Imports one payload into the namespace "imp", which grains() reads back, and returns the report
// as JSON text or the error's text. The report's keys come in a fixed order, so a whole report can
// be compared as one string.
std::string run(OrrinDB& s, std::string_view source, const std::string& payload,
                std::optional<std::string> history = std::nullopt) {
  // The view points into the history parameter, which lives for the whole call. No value means no
  // second payload, which is not the same as an empty one.
  std::optional<std::string_view> h;
  if (history) h = *history;
  auto r = migrate_payload(s, "imp", source, payload, h);
  if (!r) return r.error().to_string();
  return r->to_json().dump();
}

// Every grain of the namespace, oldest first.
std::vector<DeserializedGrain> grains(OrrinDB& s) {
  auto r = s.recent_inner("imp", std::nullopt, 1000, false);
  EXPECT_TRUE(r) << r.error().to_string();
  // A failed read fails the test and yields an empty list. After the reversal the order is that of
  // storing, not of created_at: the zep test's gs[0] carries a later time than gs[1]. Tests that
  // use fixed indices rely on this.
  std::vector<DeserializedGrain> out = r.value_or(std::vector<DeserializedGrain>{});
  std::reverse(out.begin(), out.end());
  return out;
}

// Returns JSON text, so a string keeps its quotes and a null would read "null", apart from
// "<absent>".
std::string field(const DeserializedGrain& g, std::string_view name) {
  const orrindb_core::Json* v = g.get(name);
  return v ? v->dump() : "<absent>";
}

// Gives the first match in the vector's order, the oldest when it comes from grains(), or null.
// The pointer leads into the vector, which must outlive it and stay unchanged.
const DeserializedGrain* with_subject(const std::vector<DeserializedGrain>& gs, std::string_view subject) {
  for (const auto& g : gs)
    if (g.get_str("subject") == subject) return &g;
  return nullptr;
}

// Finds events, whose text is in "content" itself; imported facts keep theirs inside "context",
// where context_text() reads it.
const DeserializedGrain* with_content(const std::vector<DeserializedGrain>& gs, std::string_view content) {
  for (const auto& g : gs)
    if (g.get_str("content") == content) return &g;
  return nullptr;
}

// Returns "" both for a missing content and for an empty one, so a test that needs the difference
// must look at the grain another way. The content has to be text where it is present.
std::string context_text(const DeserializedGrain& g) {
  const orrindb_core::Json* c = g.get("context");
  return c && c->contains("content") ? (*c)["content"].get<std::string>() : std::string();
}

struct TwiceCase {
  std::string_view source;
  std::string_view file;
  std::string_view history_file;  // mem0's second payload, when not empty
  // The complete report of each run, every note and counter included, so a change in the wording
  // or order of the notes shows up here as well.
  std::string_view first, second;
  // Rows the first import leaves: its added, plus the versions the mem0
  // history superseded, less those it forgot.
  int rows;
};

// Every fixture imported twice: the second run adds only what carries no
// source time and so cannot be told from a new record (events here; facts
// without a time are skipped when their key already holds their text).
TEST(MigrateSources, EveryFixtureImportedTwice) {
  // The rows of the first mem0 case are 11 added plus 3 superseded less 3 forgotten, 11. Without a
  // history, added plus skipped is the same in both runs, as an item is either stored or passed
  // over: letta_agent.json has 7 + 3 first and 1 + 9 then. On its second run the mem0 history
  // notes each memory once as already imported, m1 among them although the first run has left no
  // version of it.
  const TwiceCase cases[] = {
      {"mem0", "mem0_export.json", "mem0_history.json",
       R"({"added":11,"forgotten":3,"notes":["history event without memory_id","history event without memory_id",)"
       R"("UPDATE event for m1 without new text","unknown mem0 history event 'ARCHIVE' for m1",)"
       R"("export item without memory text","export item without memory text"],"skipped":6,"superseded":3})",
       R"({"added":0,"forgotten":0,"notes":["history event without memory_id","history event without memory_id",)"
       R"("mem0 m5: already imported — skipped","mem0 m2: already imported — skipped",)"
       R"("mem0 m6: already imported — skipped","mem0 m1: already imported — skipped",)"
       R"("mem0 m4: already imported — skipped","export item without memory text",)"
       R"("export item without memory text"],"skipped":22,"superseded":0})",
       11},
      {"mem0", "mem0_export_results.json", "", R"({"added":1,"forgotten":0,"notes":[],"skipped":0,"superseded":0})",
       R"({"added":0,"forgotten":0,"notes":[],"skipped":1,"superseded":0})", 1},
      {"mem0", "mem0_export_memories.json", "", R"({"added":1,"forgotten":0,"notes":[],"skipped":0,"superseded":0})",
       R"({"added":0,"forgotten":0,"notes":[],"skipped":1,"superseded":0})", 1},
      {"mem0-history", "mem0_history.json", "",
       R"({"added":5,"forgotten":3,"notes":["history event without memory_id","history event without memory_id",)"
       R"("UPDATE event for m1 without new text","unknown mem0 history event 'ARCHIVE' for m1"],"skipped":4,)"
       R"("superseded":3})",
       R"({"added":0,"forgotten":0,"notes":["history event without memory_id","history event without memory_id",)"
       R"("mem0 m5: already imported — skipped","mem0 m2: already imported — skipped",)"
       R"("mem0 m6: already imported — skipped","mem0 m1: already imported — skipped",)"
       R"("mem0 m4: already imported — skipped"],"skipped":13,"superseded":0})",
       5},
      {"zep", "zep.json", "",
       R"({"added":8,"forgotten":0,"notes":["edge without fact text","edge without fact text",)"
       R"("edge without fact text","episode without content","episode without content"],"skipped":5,)"
       R"("superseded":0})",
       R"({"added":1,"forgotten":0,"notes":["edge without fact text","edge without fact text",)"
       R"("edge without fact text","episode without content","episode without content"],"skipped":12,)"
       R"("superseded":0})",
       8},
      {"graphiti", "zep_array.json", "",
       R"({"added":2,"forgotten":0,"notes":["edge without fact text","episode without content"],"skipped":2,)"
       R"("superseded":0})",
       R"({"added":0,"forgotten":0,"notes":["edge without fact text","episode without content"],"skipped":4,)"
       R"("superseded":0})",
       2},
      {"letta", "letta_agent.json", "", R"({"added":7,"forgotten":0,"notes":[],"skipped":3,"superseded":0})",
       R"({"added":1,"forgotten":0,"notes":[],"skipped":9,"superseded":0})", 7},
      {"letta", "letta_agents.json", "", R"({"added":9,"forgotten":0,"notes":[],"skipped":3,"superseded":0})",
       R"({"added":1,"forgotten":0,"notes":[],"skipped":11,"superseded":0})", 9},
      {"letta-archival", "letta_archival.jsonl", "",
       R"({"added":4,"forgotten":0,"notes":["line 2: no passage text","line 3: not valid JSON"],"skipped":2,)"
       R"("superseded":0})",
       R"({"added":1,"forgotten":0,"notes":["line 2: no passage text","line 3: not valid JSON"],"skipped":5,)"
       R"("superseded":0})",
       4},
      {"langgraph", "langgraph.jsonl", "",
       R"({"added":6,"forgotten":0,"notes":["line 2: missing key","line 3: missing value",)"
       R"("line 8: not valid JSON","line 9: missing key","line 10: missing key"],"skipped":5,"superseded":0})",
       R"({"added":0,"forgotten":0,"notes":["line 2: missing key","line 3: missing value",)"
       R"("line 8: not valid JSON","line 9: missing key","line 10: missing key"],"skipped":11,"superseded":0})",
       6},
      {"langmem", "langgraph.jsonl", "",
       R"({"added":6,"forgotten":0,"notes":["line 2: missing key","line 3: missing value",)"
       R"("line 8: not valid JSON","line 9: missing key","line 10: missing key"],"skipped":5,"superseded":0})",
       R"({"added":0,"forgotten":0,"notes":["line 2: missing key","line 3: missing value",)"
       R"("line 8: not valid JSON","line 9: missing key","line 10: missing key"],"skipped":11,"superseded":0})",
       6},
  };
  for (const TwiceCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.source, c.file));
    // A new directory per case, as several cases use the same file and would otherwise find each
    // other's grains.
    TempDir dir;
    const std::string path = dir / "m.db";
    const std::string payload = fixture(c.file);
    std::optional<std::string> history;
    if (!c.history_file.empty()) history = fixture(c.history_file);
    {
      // The store is closed and opened again between the runs, so the second one has to recognise
      // the records from what is in the file.
      auto s = open_store(path);
      ASSERT_TRUE(s);
      EXPECT_EQ(run(*s, c.source, payload, history), c.first);
    }
    // Counted by another program while the store is closed, which checks the file rather than the
    // report.
    if (quarn_test::have_sqlite3()) {
      EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM grains;"), std::to_string(c.rows));
    }
    // Texts without a source time are stamped at encoding: let the clock move.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      auto s = open_store(path);
      ASSERT_TRUE(s);
      EXPECT_EQ(run(*s, c.source, payload, history), c.second);
      EXPECT_FALSE(s->defer_text_index());
    }
    if (quarn_test::have_sqlite3()) {
      EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
    }
  }
}

TEST(MigrateMem0, HistoryIsReplayedByTimeAndTheExportFillsTheRest) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  // The report is not looked at here, since EveryFixtureImportedTwice compares it for the same
  // pair of files. The history is applied first, and the export then adds memories the history has
  // not dealt with.
  run(*s, "mem0", fixture("mem0_export.json"), fixture("mem0_history.json"));

  // m1 was added, superseded twice and deleted: no version is left.
  auto m1 = s->history("imp", "mem0/m1", "mem0_memory");
  ASSERT_TRUE(m1);
  EXPECT_TRUE(m1->empty());
  // m2's UPDATE is stamped before its ADD: stored first, then superseded.
  auto m2 = s->history("imp", "mem0/m2", "mem0_memory");
  ASSERT_TRUE(m2);
  // The history lists the newest version first, so front() is the head and back() the version it
  // replaced. "Works at Initech" comes from the ADD event, since its later time makes it the last
  // one applied.
  ASSERT_EQ(m2->size(), 2u);
  auto head = s->get(m2->front().hash);
  ASSERT_TRUE(head);
  EXPECT_EQ(context_text(*head), "Works at Initech");
  EXPECT_EQ(field(*head, "context"),
            R"({"content":"Works at Initech","import":{"event":"ADD","id":"m2","source":"mem0"}})");
  EXPECT_EQ(head->get_i64("created_at"), 1'700'000'100'000);
  auto older = s->get(m2->back().hash);
  ASSERT_TRUE(older);
  EXPECT_EQ(context_text(*older), "Works at Acme");
  // The export's copy of m2 was passed over.
  const auto gs = grains(*s);
  for (const auto& g : gs) EXPECT_NE(context_text(g), "stale copy of m2");

  // An event found by its id alone; one whose created_at is null has no time.
  EXPECT_NE(with_subject(gs, "mem0/m6"), nullptr);
  const auto* m5 = with_subject(gs, "mem0/m5");
  ASSERT_NE(m5, nullptr);
  // A grain without a source time is stamped when it is encoded, so its value cannot be known
  // beforehand; the test can just rule one out.
  EXPECT_NE(m5->get_i64("created_at"), 1'721'548'800'000);
  // A lower-case event name is read in upper case; the text is clipped for
  // the index only.
  const auto* m4 = with_subject(gs, "mem0/m4");
  ASSERT_NE(m4, nullptr);
  EXPECT_GT(context_text(*m4).size(), 8192u);
  EXPECT_LE(m4->get_str("embedding_text")->size(), 8192u);
  EXPECT_EQ((*m4->get("context"))["import"]["event"], "ADD");

  // The user is the first string of user_id, agent_id, run_id and app_id.
  const auto* e1 = with_subject(gs, "mem0/e1");
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(context_text(*e1), "Lives in Zürich");
  // The user is e1's agent_id, which comes before its run_id "r1" in that order; both ids are kept
  // in the import context as well.
  EXPECT_EQ(e1->get_str("user_id"), "a1");
  EXPECT_EQ(field(*e1, "structural_tags"), R"(["home","travel"])");
  EXPECT_EQ(e1->get_i64("created_at"), kIso);  // created_at did not parse: updated_at
  // The item's metadata is nested under its own key, so its "source":"chat" cannot overwrite the
  // importer's "source":"mem0".
  EXPECT_EQ((*e1->get("context"))["import"].dump(),
            R"({"agent_id":"a1","id":"e1","metadata":{"n":[1,2],"source":"chat"},"run_id":"r1","source":"mem0"})");
  EXPECT_EQ(with_subject(gs, "mem0/e3")->get_str("user_id"), "u1");
  EXPECT_EQ(with_subject(gs, "mem0/e4")->get_str("user_id"), "r7");
  EXPECT_EQ(with_subject(gs, "mem0/e4")->get_i64("created_at"), 1'721'600'000'000);
  EXPECT_EQ(with_subject(gs, "mem0/e3")->get_i64("created_at"), 1'721'500'000'000);
  // The item is stored although its text reads as empty, unlike the two the report notes as having
  // no memory text.
  EXPECT_EQ(context_text(*with_subject(gs, "mem0/e6")), "");
  // Without an id, the first 12 hex digits of the text's SHA-256.
  const auto* anonymous = with_subject(gs, "mem0/1a6deadfac85");
  ASSERT_NE(anonymous, nullptr);
  EXPECT_EQ(context_text(*anonymous), "Has no id of its own");
  // Marks imported grains apart from those of the memory tool, whose create writes "agent".
  for (const auto& g : gs) EXPECT_EQ(g.get_str("source_type"), "import");
}

TEST(MigrateMem0, ShapesAndRefusals) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  // The report of an import that found nothing. For mem0 that is a success: an object with its
  // list under another key, such as "events", a bare number and an empty object all give it.
  const std::string empty = R"({"added":0,"forgotten":0,"notes":[],"skipped":0,"superseded":0})";
  EXPECT_EQ(run(*s, "mem0-history", R"({"events": [{"memory_id": "x", "event": "ADD", "new_memory": "y"}]})"), empty);
  EXPECT_EQ(run(*s, "mem0-history", "7"), empty);
  EXPECT_EQ(run(*s, "mem0", "{}"), empty);
  // Called directly because run() passes a payload each time, so it cannot bring about the case
  // with neither.
  auto none = migrate_mem0(*s, "imp", nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "VAL-E001: validation error: mem0 import needs an export payload, a history payload, or both");
  // A history under "history"; equal times keep the payload order, so the
  // second ADD supersedes the first.
  EXPECT_EQ(run(*s, "mem0-history",
                R"({"results": "no", "history": [{"memory_id": "t", "event": "ADD", "new_memory": "one", "created_at": 5},)"
                R"({"memory_id": "t", "event": "ADD", "new_memory": "two", "created_at": 5}]})"),
            R"({"added":1,"forgotten":0,"notes":[],"skipped":0,"superseded":1})");
  auto t = s->latest("imp", "mem0/t", "mem0_memory");
  // The result and the optional in it are both checked before the double dereference. The second
  // ADD was counted as superseded and not as added, so the two versions appear as 1 and 1.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(context_text(**t), "two");
  // An ADD after a DELETE starts a new chain.
  EXPECT_EQ(run(*s, "mem0-history",
                R"([{"memory_id": "d", "event": "ADD", "new_memory": "a", "created_at": 1},)"
                R"({"memory_id": "d", "event": "DELETE", "created_at": 2},)"
                R"({"memory_id": "d", "event": "ADD", "new_memory": "b", "created_at": 3}])"),
            R"({"added":2,"forgotten":1,"notes":[],"skipped":0,"superseded":0})");
  auto d = s->history("imp", "mem0/d", "mem0_memory");
  ASSERT_TRUE(d);
  // The chain holds just "b": the delete erased "a", and the later ADD is not linked to it, which
  // is why the report counts two added and none superseded.
  ASSERT_EQ(d->size(), 1u);
}

TEST(MigrateZep, EdgesBecomeFactsWithTheirValidityAndEpisodesEvents) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  run(*s, "zep", fixture("zep.json"));
  const auto gs = grains(*s);
  // The size is checked first because what follows goes by index: gs[0] to gs[3] are the edges and
  // gs[4] to gs[7] the episodes.
  ASSERT_EQ(gs.size(), 8u);
  // Every edge before any episode.
  for (size_t i = 0; i < gs.size(); ++i) EXPECT_EQ(gs[i].grain_type, i < 4 ? GrainType::Fact : GrainType::Event);

  const auto& liked = gs[0];
  EXPECT_EQ(liked.get_str("subject"), "zep/node-ana");
  EXPECT_EQ(liked.get_str("relation"), "LIKES");
  EXPECT_EQ(liked.get_i64("created_at"), kIso);
  EXPECT_EQ(liked.get_i64("valid_from"), 1'700'000'000'000);
  EXPECT_EQ(liked.get_i64("valid_to"), 1'800'000'000'000);  // invalid_at is null: expired_at
  EXPECT_EQ((*liked.get("context"))["import"].dump(),
            R"({"source":"zep","target_node_uuid":"node-jazz","uuid":"edge-1"})");
  const auto& moved = gs[1];
  // Default subject and relation, in place of a node id and a name such as gs[0] has.
  EXPECT_EQ(moved.get_str("subject"), "zep/graph");
  EXPECT_EQ(moved.get_str("relation"), "zep_fact");
  EXPECT_EQ(moved.get_i64("created_at"), 1'700'000'000'000);  // created_at did not parse: valid_at
  EXPECT_EQ((*moved.get("context"))["import"].dump(), R"({"source":"zep","uuid":""})");
  EXPECT_EQ(field(moved, "valid_to"), "<absent>");
  const auto& knows = gs[2];
  EXPECT_EQ(knows.get_str("subject"), "zep/");
  EXPECT_EQ(knows.get_i64("valid_to"), 1'717'200'000'000);
  EXPECT_EQ((*knows.get("context"))["import"]["uuid"], "edge-3");

  const auto& loved = gs[4];
  EXPECT_EQ(loved.get_str("content"), "I love jazz");
  EXPECT_EQ(loved.get_str("session_id"), "zep/t1");
  EXPECT_EQ(loved.get_str("role"), "user");
  EXPECT_EQ(field(loved, "context"), R"({"import":{"id":"ep-1","source":"zep"}})");
  const auto& noted = gs[5];
  EXPECT_EQ(noted.get_str("session_id"), "zep/s2");
  EXPECT_EQ(field(noted, "role"), "<absent>");  // Assistant is not one of the four words
  EXPECT_EQ(noted.get_i64("created_at"), 1'721'600'001'000);
  EXPECT_EQ(gs[6].get_str("content"), "content was a number");
  EXPECT_EQ(gs[6].get_str("role"), "system");
  EXPECT_EQ(gs[7].get_str("role"), "tool");
  EXPECT_EQ(field(gs[7], "context"), "<absent>");

  // Valid JSON with nothing to import is an error for zep, where mem0 gives a report of zeros. A
  // wrong type under "edges" or "episodes" counts as if the key were missing.
  for (std::string_view payload : {"[]", "{}", "\"text\"", R"({"edges": {}, "episodes": 3})"})
    EXPECT_EQ(run(*s, "zep", std::string(payload)),
              "VAL-E001: validation error: zep import: no edges or episodes found in payload")
        << payload;
}

TEST(MigrateLetta, BlocksAreMemoryToolFilesNeverOverwritten) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  run(*s, "letta", fixture("letta_agents.json"));
  // Works in "imp", the namespace the importer writes to; under another the imported blocks would
  // not be found.
  orrindb_store::memory_tool::MemoryTool tool("imp", *s);
  auto view = [&](std::string_view path) {
    auto r = tool.execute(orrindb_core::Json{{"command", "view"}, {"path", path}});
    return r ? *r : r.error().to_string();
  };
  // Each path is made of the agent and the block. Order is by bytes: "Ada Bot" comes before the
  // lower-case names, and "agent-42/" before "agent/" because '-' sorts before '/'.
  EXPECT_EQ(view("/memories/letta/"),
            "Directory: /memories/letta/\n/memories/letta/Ada Bot/human\n/memories/letta/Ada Bot/notes\n"
            "/memories/letta/Ada Bot/persona\n/memories/letta/agent-42/human\n/memories/letta/agent/persona");
  EXPECT_EQ(view("/memories/letta/Ada Bot/human"), "   1: Name: Ana — likes jazz");
  // A change made through the tool puts a new version on top of the imported one; the second
  // import at the end of the test must not replace it.
  auto edited = tool.execute(orrindb_core::Json{
      {"command", "str_replace"}, {"path", "/memories/letta/Ada Bot/human"}, {"old_str", "jazz"}, {"new_str", "tango"}});
  ASSERT_TRUE(edited) << edited.error().to_string();

  const auto gs = grains(*s);
  // The subject now has two versions. with_subject() gives the older, imported one, which still
  // carries the source's time and import context.
  const auto* human = with_subject(gs, "/memories/letta/Ada Bot/human");
  ASSERT_NE(human, nullptr);
  EXPECT_EQ(human->get_i64("created_at"), kIso);  // the agent's time, not the block's
  EXPECT_EQ((*human->get("context"))["import"].dump(), R"({"agent":"Ada Bot","block":"human","source":"letta"})");
  EXPECT_EQ(with_subject(gs, "/memories/letta/agent-42/human")->get_i64("created_at"), 1'721'500'000'000);

  // Both 1,000,000,000 (seconds) and 1,000,000,000,000 (milliseconds).
  const auto* hello = with_content(gs, "Hello, I'm Ana");
  const auto* parts = with_content(gs, "Hi Ana\nHow can I help?");
  ASSERT_TRUE(hello && parts);
  EXPECT_EQ(hello->get_i64("created_at"), 1'000'000'000'000);
  EXPECT_EQ(parts->get_i64("created_at"), 1'000'000'000'000);
  EXPECT_EQ(hello->get_str("role"), "user");
  EXPECT_EQ(parts->get_str("role"), "assistant");
  EXPECT_EQ(parts->get_str("session_id"), "letta/Ada Bot");
  EXPECT_NE(with_content(gs, "Said through text — ça va"), nullptr);
  for (std::string_view ignored : {"system prompt", "tool output", "capitalised role"})
    EXPECT_EQ(with_content(gs, ignored), nullptr) << ignored;

  // The agent's own edit survives a re-import.
  run(*s, "letta", fixture("letta_agents.json"));
  // The import passes over a path that already has a file, even when its text differs from the
  // block's, so "tango" stays.
  EXPECT_EQ(view("/memories/letta/Ada Bot/human"), "   1: Name: Ana — likes tango");
}

TEST(MigrateLetta, ArchivalPassages) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  run(*s, "letta-archival", fixture("letta_archival.jsonl"));
  const auto gs = grains(*s);
  ASSERT_EQ(gs.size(), 4u);
  EXPECT_EQ(gs[0].get_str("content"), "Ana's favourite album is Getz/Gilberto — 1964");
  EXPECT_EQ(field(gs[0], "structural_tags"), R"(["music","jazz"])");
  EXPECT_EQ(field(gs[0], "context"), R"({"import":{"id":"p-1","source":"letta"}})");
  EXPECT_EQ(gs[0].get_i64("created_at"), kIso);
  EXPECT_EQ(field(gs[1], "context"), "<absent>");  // a numeric id is no id
  // An empty passage is still stored, unlike a line that has no passage text at all.
  EXPECT_EQ(gs[3].get_str("content"), "");
}

TEST(MigrateLanggraph, ItemsBecomeFactsUnderTheirPrefixAndKey) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  run(*s, "langgraph", fixture("langgraph.jsonl"));
  const auto gs = grains(*s);
  ASSERT_EQ(gs.size(), 6u);
  struct Want {
    std::string_view subject, text;
    // No value means the item has no source time; it is stamped when encoded, so the check is left
    // out.
    std::optional<int64_t> time;
    // Both hold JSON text. In value, "<absent>" means a context without the key and differs from
    // "null", a null that was stored.
    std::string_view import, value;
  };
  // The text is picked out of the item's value: "content" wins over "text" in k4, and k12 gives
  // its "memory". A value with no such key, as in k5, or a null, as in k6, is stored as its JSON
  // text. In these four cases the value is also kept whole under "value". An empty prefix adds
  // nothing to the subject: "langgraph/k4", not "langgraph//k4".
  const Want want[] = {
      {"langgraph/users/u1/k1", "Prefers dark mode", kIso, R"({"key":"k1","prefix":"users/u1","source":"langgraph"})",
       "<absent>"},
      {"langgraph/k4", "Likes tea — 茶", 1'721'500'000'000, R"({"key":"k4","prefix":"","source":"langgraph"})",
       R"({"content":"Likes tea — 茶","text":"t"})"},
      {"langgraph/k5", R"({"n":1})", 1'721'500'000'000, R"({"key":"k5","prefix":"","source":"langgraph"})",
       R"({"n":1})"},
      {"langgraph/users/u3/k6", "null", 1'704'153'600'000,
       R"({"key":"k6","prefix":"users/u3","source":"langgraph"})", "null"},
      {"langgraph/a/b/k11", "", std::nullopt, R"({"key":"k11","prefix":"a/b","source":"langgraph"})", "<absent>"},
      {"langgraph/k12", "Zürich 東京", 1'721'500'000'000, R"({"key":"k12","prefix":"","source":"langgraph"})",
       R"({"b":2,"memory":"Zürich 東京"})"},
  };
  for (size_t i = 0; i < gs.size(); ++i) {
    SCOPED_TRACE(want[i].subject);
    EXPECT_EQ(gs[i].get_str("subject"), want[i].subject);
    EXPECT_EQ(gs[i].get_str("relation"), "langgraph_item");
    // An empty text in the table leaves the text unchecked, as for k11, whose long one is measured
    // after the loop.
    if (!want[i].text.empty()) {
      EXPECT_EQ(context_text(gs[i]), want[i].text);
    }
    if (want[i].time) {
      EXPECT_EQ(gs[i].get_i64("created_at"), *want[i].time);
    }
    const orrindb_core::Json& context = *gs[i].get("context");
    EXPECT_EQ(context["import"].dump(), want[i].import);
    // Asks contains() first, because [] on a constant Json needs the key to be there.
    EXPECT_EQ(context.contains("value") ? context["value"].dump() : "<absent>", want[i].value);
  }
  // The whole text stays in the context, beyond the 8192 bytes that the embedding text is limited
  // to.
  EXPECT_GT(context_text(gs[4]).size(), 8192u);
}

TEST(MigrateSources, DeepNestingIsRefusedNotWalked) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  // Well-formed JSON, 100,000 levels deep against a limit of 200. Code that recursed once per
  // level could run out of stack on it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(run(*s, "zep", deep), "VAL-E001: validation error: bad JSON payload: nesting deeper than 200 levels");
  const std::string line = R"({"key": "k", "value": )" + deep + "}";
  // In a line-by-line format the deep line costs just itself: it is noted as invalid and skipped,
  // and the import succeeds, where zep's single payload is refused whole.
  EXPECT_EQ(run(*s, "langgraph", line),
            R"({"added":0,"forgotten":0,"notes":["line 1: not valid JSON"],"skipped":1,"superseded":0})");
  // Brackets inside strings do not count.
  const std::string quoted = R"({"key": "k", "value": ")" + deep + R"(", "created_at": 1})";
  EXPECT_EQ(run(*s, "langgraph", quoted),
            R"({"added":1,"forgotten":0,"notes":[],"skipped":0,"superseded":0})");
}

}  // namespace
