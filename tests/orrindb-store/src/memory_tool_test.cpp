// The memory-tool protocol as sessions of commands with their exact replies,
// the grains a version is made of, and the file the sqlite3 command reads
// after a session.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/memory_tool.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::Hash;
using orrindb_core::Json;
using orrindb_store::memory_tool::MemoryTool;

// Default namespace of run() and the fixed one of head(), so what a step writes elsewhere is out
// of reach of head() and content().
constexpr std::string_view kNs = "agent";

// One command (JSON text) and its reply; an error reply is "error: " and the
// error's display text.
struct Step {
  std::string command;
  std::string reply;
};

// Builds a new MemoryTool for each command, so whatever one step leaves for the next has to come
// from the store and not from the tool object. Failures come back as text, so a session can list
// refusals beside successes.
std::string run(OrrinDB& s, const std::string& command, std::string_view ns = kNs) {
  auto r = MemoryTool(std::string(ns), s).execute(Json::parse(command));
  return r ? *r : "error: " + r.error().to_string();
}

// Steps share one store and run in order, so each reply depends on the steps before it. A wrong
// reply does not stop the session: the later steps still run.
void run_session(OrrinDB& s, const std::vector<Step>& steps) {
  for (const auto& step : steps) EXPECT_EQ(run(s, step.command), step.reply) << step.command;
}

// Gives the whole text run() returns for a validation error: refusal("create requires a file
// path") is "error: VAL-E001: validation error: create requires a file path".
std::string refusal(std::string_view message) { return fmt::format("error: VAL-E001: validation error: {}", message); }

// The command and path are set after copying the extra arguments, so they win over keys of the
// same name in them.
std::string cmd(std::string_view command, std::string_view path, const Json& more = Json::object()) {
  Json c = more;
  c["command"] = command;
  c["path"] = path;
  return c.dump();
}

// The first 12 characters of the hash over the raw bytes; a version's "object" is "v:" followed by
// this.
std::string sha12(std::string_view content) {
  return Hash::of(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())).to_string().substr(0, 12);
}

// The outer result tells whether the lookup worked, the inner optional whether the path has a
// head. A failed lookup fails the test and then reads as no head, so a caller that dereferences
// the return value needs a path known to exist.
std::optional<orrindb_core::DeserializedGrain> head(OrrinDB& s, std::string_view path) {
  auto h = s.latest(kNs, path, "memory_file");
  EXPECT_TRUE(h) << h.error().to_string();
  return h ? *h : std::nullopt;
}

// Reads the stored text without the line numbers that view adds. The "<no head>" answer keeps a
// missing file apart from an empty one, which gives "".
std::string content(OrrinDB& s, std::string_view path) {
  auto h = head(s, path);
  return h ? orrindb_store::memory_tool::content_of(*h) : "<no head>";
}

TEST(MemoryTool, DirectoriesAndViews) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  // The first view has to come before the creates to see an empty store. A trailing slash asks for
  // a directory: "/memories/notes" without it is looked up as a file and refused, although files
  // exist below it. "/memories" itself lists as a directory without one.
  run_session(*s, {
      {cmd("view", "/memories"), "Directory: /memories\n(empty)"},
      {cmd("create", "/memories/notes/a", {{"file_text", "alpha\r\nbeta\n"}}), "Created /memories/notes/a"},
      {cmd("create", "/memories/notes/sub/b", {{"file_text", ""}}), "Created /memories/notes/sub/b"},
      {cmd("create", "/memories/notesX", {{"file_text", "x"}}), "Created /memories/notesX"},
      // Members at any depth, byte-sorted; the sibling /memories/notesX is not below /memories/notes/.
      {cmd("view", "/memories/notes/"), "Directory: /memories/notes/\n/memories/notes/a\n/memories/notes/sub/b"},
      {cmd("view", "/memories"), "Directory: /memories\n/memories/notes/a\n/memories/notes/sub/b\n/memories/notesX"},
      {cmd("view", "/memories/nothing/"), "Directory: /memories/nothing/\n(empty)"},
      // The CR before the LF is dropped, no final newline, an empty file is the empty text.
      {cmd("view", "/memories/notes/a"), "   1: alpha\n   2: beta"},
      {cmd("view", "/memories/notes/sub/b"), ""},
      {cmd("view", "/memories/notes"), refusal("file not found: /memories/notes")},
      // Another namespace sees none of it.
  });
  EXPECT_EQ(run(*s, cmd("view", "/memories"), "other"), "Directory: /memories\n(empty)");
  // Line numbers are right-aligned in four places, wider when they need more.
  std::string text;
  // Each round adds one line, and the last newline opens no further one, so the text has exactly
  // 10001 lines: enough to pass from four digits, 9999, to five, 10000.
  for (int i = 1; i <= 10001; ++i) text += "l\n";
  ASSERT_EQ(run(*s, cmd("create", "/memories/long", {{"file_text", text}})), "Created /memories/long");
  const std::string view = run(*s, cmd("view", "/memories/long"));
  EXPECT_TRUE(view.starts_with("   1: l\n   2: l\n")) << view.substr(0, 40);
  EXPECT_TRUE(view.ends_with("\n9999: l\n10000: l\n10001: l")) << view.substr(view.size() - 40);
}

TEST(MemoryTool, EditsAndDeletes) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  // Refused commands add no version, which the count on delete shows: x gets "aaa", "aaa\n", the
  // replacement and the insert, four versions. An insert_line beyond the end is brought down to
  // the number of lines, 99 to 3 for t, and the new text goes after that line, so 2 puts "2.5"
  // behind "two" and 0 puts "zero" on top.
  run_session(*s, {
      {cmd("create", "/memories/x", {{"file_text", "aaa"}}), "Created /memories/x"},
      {cmd("create", "/memories/x", {{"file_text", "aaa\n"}}), "Overwrote (new version of) /memories/x"},
      // "aa" occurs once in "aaa": counted without overlap, the first one replaced.
      {cmd("str_replace", "/memories/x", {{"old_str", "aa"}, {"new_str", "b"}}), "Replaced text in /memories/x"},
      {cmd("view", "/memories/x"), "   1: ba"},
      {cmd("str_replace", "/memories/x", {{"old_str", ""}, {"new_str", "b"}}), refusal("old_str not found in file")},
      {cmd("str_replace", "/memories/x", {{"old_str", "zz"}}), refusal("old_str not found in file")},
      {cmd("str_replace", "/memories/y", {{"old_str", "a"}}), refusal("file not found: /memories/y")},
      {cmd("create", "/memories/y", {{"file_text", "ab ab"}}), "Created /memories/y"},
      {cmd("str_replace", "/memories/y", {{"old_str", "ab"}, {"new_str", "c"}}),
       refusal("old_str appears 2 times \u2014 must be unique")},
      {cmd("insert", "/memories/x", {{"insert_line", 99}, {"insert_text", "end"}}), "Inserted at line 1 in /memories/x"},
      {cmd("create", "/memories/t", {{"file_text", "one\ntwo\nthree\n"}}), "Created /memories/t"},
      {cmd("insert", "/memories/t", {{"insert_line", 99}, {"insert_text", "four"}}), "Inserted at line 3 in /memories/t"},
      {cmd("insert", "/memories/t", {{"insert_line", 2}, {"insert_text", "2.5"}}), "Inserted at line 2 in /memories/t"},
      {cmd("insert", "/memories/t", {{"insert_line", 0}, {"insert_text", "zero"}}), "Inserted at line 0 in /memories/t"},
      {cmd("insert", "/memories/z", {{"insert_line", 0}, {"insert_text", "a"}}), refusal("file not found: /memories/z")},
      {cmd("view", "/memories/t"), "   1: zero\n   2: one\n   3: two\n   4: 2.5\n   5: three\n   6: four"},
      {cmd("delete", "/memories/x"), "Deleted /memories/x (4 versions erased)"},
      {cmd("delete", "/memories/x"), refusal("file not found: /memories/x")},
      {cmd("view", "/memories/x"), refusal("file not found: /memories/x")},
      {cmd("delete", "/memories"), refusal("refusing to delete the root")},
      {cmd("delete", "/memories/"), refusal("file not found: /memories/")},
      {cmd("view", "/memories"), "Directory: /memories\n/memories/t\n/memories/y"},
  });
  // insert_line that is negative, fractional, an exponent or no number: the top.
  for (const Json& line : {Json(-1), Json(1.5), Json::parse("1e0"), Json("2"), Json(nullptr)}) {
    // The first round replies "Created" and the later ones "Overwrote (new version of)", so just
    // the path is looked for. Writing the file anew gives every round the same one-line start.
    ASSERT_EQ(run(*s, cmd("create", "/memories/n", {{"file_text", "x\n"}})).find("/memories/n") != std::string::npos,
              true);
    EXPECT_EQ(run(*s, cmd("insert", "/memories/n", {{"insert_line", line}, {"insert_text", "y"}})),
              "Inserted at line 0 in /memories/n")
        << line.dump();
    // The text lands before the old line, and the newline that ended the file is gone: "x\n"
    // becomes "y\nx".
    EXPECT_EQ(content(*s, "/memories/n"), "y\nx");
  }
  // The final newline goes; a newline inside the inserted text stays.
  run(*s, cmd("create", "/memories/n", {{"file_text", "x\n"}}));
  EXPECT_EQ(run(*s, cmd("insert", "/memories/n", {{"insert_line", 1}, {"insert_text", "y\nz"}})),
            "Inserted at line 1 in /memories/n");
  EXPECT_EQ(content(*s, "/memories/n"), "x\ny\nz");
}

TEST(MemoryTool, Renames) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  run_session(*s, {
      {cmd("create", "/memories/a", {{"file_text", "A1"}}), "Created /memories/a"},
      {cmd("create", "/memories/a", {{"file_text", "A2"}}), "Overwrote (new version of) /memories/a"},
      {cmd("create", "/memories/b", {{"file_text", "B"}}), "Created /memories/b"},
  });
  // Taken before the renames, because afterwards /memories/a has no head to read the hash from.
  const Hash old_head = head(*s, "/memories/a")->hash;
  // Written as raw JSON because cmd() puts in a "path", which rename accepts in place of old_path.
  // The refusals come first, and the view after them checks that a failed rename has left
  // /memories/a as it was.
  run_session(*s, {
      {R"({"command":"rename","old_path":"/memories/a","new_path":"/memories/b"})", refusal("target exists: /memories/b")},
      {R"({"command":"rename","old_path":"/memories/a","new_path":"/memories/a"})", refusal("target exists: /memories/a")},
      {R"({"command":"rename","old_path":"/memories/q","new_path":"/memories/r"})", refusal("file not found: /memories/q")},
      {R"({"command":"rename","old_path":"/memories/a","new_path":"/memoriesb"})",
       refusal("path must live under /memories (got '/memoriesb')")},
      // The root or a directory path could never be viewed or deleted as a file.
      {R"({"command":"rename","old_path":"/memories/a","new_path":"/memories/dir/"})",
       refusal("rename requires a file path (got '/memories/dir/')")},
      {R"({"command":"rename","old_path":"/memories/a","new_path":"/memories"})",
       refusal("rename requires a file path (got '/memories')")},
      {R"({"command":"view","path":"/memories/a"})", "   1: A2"},
      {R"({"command":"rename","old_path":"/memories/a","new_path":"/memories/c"})", "Renamed /memories/a \u2192 /memories/c"},
      {R"({"command":"view","path":"/memories/a"})", refusal("file not found: /memories/a")},
      {R"({"command":"view","path":"/memories/c"})", "   1: A2"},
      // "path" stands in for a missing or non-text old_path.
      {R"({"command":"rename","path":"/memories/c","old_path":7,"new_path":"/memories/d"})",
       "Renamed /memories/c \u2192 /memories/d"},
      {R"({"command":"view","path":"/memories"})", "Directory: /memories\n/memories/b\n/memories/d"},
  });
  // /memories/c was itself renamed away; /memories/d holds one version,
  // derived from /memories/c's, which was derived from a's old head.
  auto d = s->history(kNs, "/memories/d", "memory_file");
  ASSERT_TRUE(d);
  // A rename carries the head's text over as one new version and leaves the history behind:
  // /memories/a had two versions.
  ASSERT_EQ(d->size(), 1u);
  EXPECT_TRUE(s->history(kNs, "/memories/a", "memory_file")->empty());
  auto c_grain = s->grains_derived_from(old_head);
  ASSERT_TRUE(c_grain);
  ASSERT_EQ(c_grain->size(), 0u);  // /memories/c's version was forgotten with the rename to d
  auto dh = head(*s, "/memories/d");
  // A version made by create has the source_type "agent"; one made by rename has none.
  EXPECT_EQ(dh->get("source_type"), nullptr);
  // The hash of /memories/c's version was not kept, so the test checks that a link exists and not
  // where it leads.
  EXPECT_TRUE(dh->get_str("derived_from").has_value());
}

TEST(MemoryTool, Refusals) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  // A command that is missing, is no text, or sits in a payload that is no object is reported with
  // an empty name. As for paths, "/memories" must be the whole path or be followed by a slash,
  // case counts, and ".." is refused even inside a name such as "a..b", as is an empty part as in
  // "//". The insert without its text shows the path checked before the other arguments.
  const std::vector<Step> steps = {
      {R"({"command":"VIEW","path":"/memories"})", refusal("unknown memory command: VIEW")},
      {R"({"path":"/memories"})", refusal("unknown memory command: ")},
      {R"({"command":7})", refusal("unknown memory command: ")},
      {R"({})", refusal("unknown memory command: ")},
      {R"(["view"])", refusal("unknown memory command: ")},
      {R"("view")", refusal("unknown memory command: ")},
      {cmd("view", "/memoriesx"), refusal("path must live under /memories (got '/memoriesx')")},
      {cmd("view", "/memorie"), refusal("path must live under /memories (got '/memorie')")},
      {cmd("view", "memories/a"), refusal("path must live under /memories (got 'memories/a')")},
      {cmd("view", ""), refusal("path must live under /memories (got '')")},
      {cmd("view", "/memories/../etc"), refusal("path must live under /memories (got '/memories/../etc')")},
      {cmd("create", "/memories/a..b", {{"file_text", "x"}}), refusal("path must live under /memories (got '/memories/a..b')")},
      {cmd("delete", "/memories//a"), refusal("path must live under /memories (got '/memories//a')")},
      {cmd("insert", "/Memories/a"), refusal("path must live under /memories (got '/Memories/a')")},
      {cmd("create", "/memories", {{"file_text", "x"}}), refusal("create requires a file path")},
      {cmd("create", "/memories/dir/", {{"file_text", "x"}}), refusal("create requires a file path")},
      {R"({"command":"rename","old_path":"/memories/../a","new_path":"/memories/b"})",
       refusal("path must live under /memories (got '/memories/../a')")},
  };
  run_session(*s, steps);
  // Read from the table itself, so a step that was refused after writing something would be
  // caught.
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM grains"), std::vector<std::string>{"0"});
}

TEST(MemoryTool, VersionsAreFactsOfTheirContent) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  const std::string big = std::string(8191, 'a') + "\xc3\xa9" + "tail";  // a two-byte character across byte 8192
  ASSERT_EQ(run(*s, cmd("create", "/memories/big", {{"file_text", big}})), "Created /memories/big");
  auto g = head(*s, "/memories/big");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->grain_type, orrindb_core::GrainType::Fact);
  EXPECT_EQ(g->get_str("subject"), "/memories/big");
  EXPECT_EQ(g->get_str("relation"), "memory_file");
  EXPECT_EQ(g->get_str("object"), "v:" + sha12(big));
  EXPECT_EQ(g->get_str("namespace"), kNs);
  EXPECT_EQ(g->get_str("source_type"), "agent");
  EXPECT_EQ(g->get("derived_from"), nullptr);
  EXPECT_EQ(*g->get("context"), Json::object({{"content", big}}));
  // The embedding text is limited to 8192 bytes and cut between characters. The 8191 letters leave
  // room for one byte, but the next character needs two, so it is dropped whole along with the
  // tail; "context" still holds all of it.
  EXPECT_EQ(g->get_str("embedding_text"), std::string(8191, 'a'));
  // An empty file still carries its (empty) embedding text.
  run(*s, cmd("create", "/memories/empty", {{"file_text", ""}}));
  EXPECT_EQ(head(*s, "/memories/empty")->get_str("embedding_text"), "");
  // A new version supersedes the old; equal contents give equal objects.
  const Hash first = g->hash;
  run(*s, cmd("create", "/memories/big", {{"file_text", "same"}}));
  run(*s, cmd("create", "/memories/other", {{"file_text", "same"}}));
  auto v2 = head(*s, "/memories/big");
  // g was read before the overwrite, so its hash is the first version's.
  EXPECT_EQ(v2->get_str("derived_from"), first.to_string());
  EXPECT_EQ(v2->get_str("object"), head(*s, "/memories/other")->get_str("object"));
  EXPECT_EQ(v2->get_str("object"), "v:" + sha12("same"));

  // A version written by another hand whose context is no object, or holds
  // no text under "content", reads as empty.
  for (const auto& [path, context] : std::vector<std::pair<std::string, std::optional<Json>>>{
           {"/memories/none", std::nullopt},
           {"/memories/text", Json("content")},
           {"/memories/number", Json::object({{"content", 5}})}}) {
    // The relation and namespace must be the ones the tool looks up, or it would not find the
    // fact. "v:0" is no hash of a content, and the view still works: the text is read from the
    // context and is not checked against the tag.
    orrindb_core::Fact f(path, "memory_file", "v:0");
    f.common.namespace_ = std::string(kNs);
    f.common.context = context;
    ASSERT_TRUE(s->add(f));
    EXPECT_EQ(run(*s, cmd("view", path)), "") << path;
    // With insert_line left out the text goes to the top. Inserting into empty content yields "x"
    // alone, with no blank line after it.
    EXPECT_EQ(run(*s, cmd("insert", path, {{"insert_text", "x"}})), "Inserted at line 0 in " + path);
    EXPECT_EQ(content(*s, path), "x");
  }
}

TEST(MemoryTool, DeleteErasesChainsLongerThanTheHistoryCap) {
  TempDir dir;
  auto s = open_store(dir / "m.db", [] {
    auto o = OrrinDbOptions::defaults();
    o.text_index = false;  // only the chain matters here
    return o;
  }());
  ASSERT_TRUE(s);
  // Forty versions past the cap, so an erase that stopped there would report a smaller number and
  // leave rows behind.
  const size_t n = OrrinDB::kHistoryCap + 40;
  for (size_t i = 0; i < n; ++i) ASSERT_NE(run(*s, cmd("create", "/memories/log", {{"file_text", std::to_string(i)}})), "");
  // The neighbour must outlive the delete. It is the one row counted at the end, so an erase that
  // took too much would give 0.
  run(*s, cmd("create", "/memories/keep", {{"file_text", "k"}}));
  EXPECT_EQ(run(*s, cmd("delete", "/memories/log")), fmt::format("Deleted /memories/log ({} versions erased)", n));
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM grains"), std::vector<std::string>{"1"});
}

TEST(MemoryTool, TheFileAfterASessionIsSoundForSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    // The store lives in its own block and is destroyed at the closing brace, before the sqlite3
    // command opens the same file.
    auto s = open_store(path);
    ASSERT_TRUE(s);
    run_session(*s, {
        {cmd("create", "/memories/a", {{"file_text", "one"}}), "Created /memories/a"},
        {cmd("str_replace", "/memories/a", {{"old_str", "one"}, {"new_str", "two"}}), "Replaced text in /memories/a"},
        {cmd("insert", "/memories/a", {{"insert_line", 1}, {"insert_text", "three"}}), "Inserted at line 1 in /memories/a"},
        {cmd("create", "/memories/b", {{"file_text", "b"}}), "Created /memories/b"},
        {cmd("create", "/memories/b", {{"file_text", "b2"}}), "Overwrote (new version of) /memories/b"},
        {cmd("delete", "/memories/b"), "Deleted /memories/b (2 versions erased)"},
        {cmd("create", "/memories/c", {{"file_text", "c"}}), "Created /memories/c"},
        {R"({"command":"rename","path":"/memories/c","new_path":"/memories/d"})", "Renamed /memories/c \u2192 /memories/d"},
    });
  }
  // a's three versions and d's one; nothing of b or c.
  EXPECT_EQ(quarn_test::sqlite3_lines("SELECT count(*) FROM grains", path), std::vector<std::string>{"4"});
  // SQLite answers with the single row "ok" when it finds no damage.
  EXPECT_EQ(quarn_test::sqlite3_lines("PRAGMA integrity_check", path), std::vector<std::string>{"ok"});
}

}  // namespace
