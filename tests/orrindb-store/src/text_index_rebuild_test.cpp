// The text index rebuilt from the stored grains: the texts of grains written
// with indexing off filled in, every text indexed again (superseded grains
// too), counters equal to the rows, the same rows from a second rebuild,
// the one-time rebuild at open, and failures that leave the store usable.
#include <fmt/format.h>

#include <map>
#include <sstream>

#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-core/observation.h"
#include "tests/orrindb-store/src/store_test_util.h"
#include "tests/quarn_core/storage/faulty_wal_io.h"

namespace {

using namespace store_test;
using orrindb_core::Event;
using orrindb_core::Fact;
using orrindb_core::Hash;

constexpr int64_t kT = 1'700'000'000'000;
constexpr std::string_view kRefusal =
    "VAL-E001: validation error: text indexing is off for this file — reopen with --index-text true "
    "(open_with index_text) before rebuilding the FTS index";

OrrinDbOptions text_index(bool on) {
  auto o = OrrinDbOptions::defaults();
  o.text_index = on;
  return o;
}

Fact fact(std::string s, std::string p, std::string o, int64_t at) {
  Fact f(std::move(s), std::move(p), std::move(o));
  f.common.created_at = at;
  return f;
}

Event event(std::string ns, std::string content, int64_t at) {
  Event e(std::move(content));
  e.common.namespace_ = std::move(ns);
  e.common.created_at = at;
  return e;
}

Hash add(OrrinDB& s, const orrindb_core::AddableDyn& g) {
  auto h = s.add(g);
  EXPECT_TRUE(h) << h.error().to_string();
  return h ? *h : Hash{};
}

std::vector<int64_t> search(OrrinDB& s, std::string_view ns, std::string_view q) {
  auto r = s.search_text(ns, q, 10);
  EXPECT_TRUE(r) << r.error().to_string();
  return r.value_or(std::vector<int64_t>{});
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The index of the closed file as sqlite3 reads it: every grain's text, the
// postings with their raw ids, and the document rows.
std::string index_rows(const std::string& path) {
  return db_test::sqlite(path,
                         "SELECT 'text', seq, quote(text) FROM grains ORDER BY seq;"
                         "SELECT 'post', term, seq, ns, tf FROM fts_post ORDER BY seq, term;"
                         "SELECT 'doc', seq, len FROM fts_doc ORDER BY seq;");
}

// What the postings and document rows must be, worked out by the test from
// the texts sqlite3 finds: (seq|token|tf) with the grain's own namespace,
// and (seq|len) for every text with a term.
void expect_index_matches_texts(const std::string& path) {
  std::vector<std::string> posts, docs;
  for (const auto& line : quarn_test::sqlite3_lines("SELECT seq, text FROM grains WHERE text IS NOT NULL ORDER BY seq;", path)) {
    const auto bar = line.find('|');
    const std::string seq = line.substr(0, bar);
    const auto terms = ascii_terms(line.substr(bar + 1));
    int64_t len = 0;
    for (const auto& [term, tf] : terms) posts.push_back(fmt::format("{}|{}|{}", seq, term, tf)), len += tf;
    if (len) docs.push_back(fmt::format("{}|{}", seq, len));
  }
  EXPECT_EQ(split_lines(db_test::sqlite(path, "SELECT p.seq, v.term, p.tf FROM fts_post p JOIN fts_vocab v ON v.id = "
                                              "p.term JOIN grains g ON g.seq = p.seq AND g.ns = p.ns "
                                              "ORDER BY p.seq, v.term;")),
            posts);
  EXPECT_EQ(split_lines(db_test::sqlite(path, "SELECT seq, len FROM fts_doc ORDER BY seq;")), docs);
}

void expect_counters_match_rows(OrrinDB& s) {
  EXPECT_EQ(column0(s, "SELECT count(*) FROM fts_doc"), std::vector<std::string>{std::to_string(s.fts_doc_count())});
  EXPECT_EQ(column0(s, "SELECT coalesce(sum(len), 0) FROM fts_doc"),
            std::vector<std::string>{std::to_string(s.fts_total_len())});
}

TEST(RebuildTextIndex, RefusedWithIndexingOffTouchingNothing) {
  TempDir dir;
  auto s = open_store(dir / "m.db", text_index(false));
  ASSERT_TRUE(s);
  add(*s, event("a", "the cat sat", kT));
  const auto before = table_dump(*s);
  auto r = s->rebuild_text_index();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kRefusal);
  EXPECT_EQ(table_dump(*s), before);
  EXPECT_EQ(s->fts_doc_count(), 0);
  EXPECT_EQ(s->fts_total_len(), 0);
}

TEST(RebuildTextIndex, FillsInTextsWrittenWithIndexingOffAndIndexesEveryText) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    auto s = open_store(path, text_index(false));
    ASSERT_TRUE(s);
    const Hash old = add(*s, fact("ada", "knows", "bob", kT));
    ASSERT_TRUE(s->supersede(old, fact("ada", "knows", "carl", kT + 1)));
    add(*s, event("a", "The cat sat on the mat, the CAT!", kT + 2));
    add(*s, event("b", "cat and dog", kT + 3));
    add(*s, orrindb_core::Observation("sensor-1", "device"));  // no projected text
    add(*s, event("a", "?!", kT + 4));                         // a text without terms
  }
  auto s = open_store(path, text_index(true));
  ASSERT_TRUE(s);
  // Grains of the old setting have no text: nothing to rebuild at open.
  EXPECT_EQ(s->open_warnings().size(), 1u);
  add(*s, event("a", "cat cat", kT + 10));
  EXPECT_EQ(search(*s, "a", "cat"), std::vector<int64_t>{7});

  auto filled = s->rebuild_text_index();
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_EQ(*filled, 5u);
  expect_counters_match_rows(*s);
  EXPECT_EQ(s->fts_doc_count(), 5);
  // The postings kept for search were dropped with the old rows.
  EXPECT_EQ(search(*s, "a", "cat"), (std::vector<int64_t>{7, 3}));
  EXPECT_EQ(search(*s, "b", "dog"), std::vector<int64_t>{4});
  // The superseded fact is indexed like a live one; search filters it.
  EXPECT_EQ(search(*s, "shared", "bob"), std::vector<int64_t>{});
  EXPECT_EQ(column0(*s, "SELECT seq FROM fts_doc WHERE seq <= 2"), (std::vector<std::string>{"1", "2"}));
  const int64_t docs = s->fts_doc_count(), len = s->fts_total_len();
  s.reset();

  EXPECT_EQ(db_test::sqlite(path, "SELECT seq FROM grains WHERE text IS NULL;"), "5");
  expect_index_matches_texts(path);
  const std::string first = index_rows(path);

  // A second rebuild fills in nothing and writes the same rows, vocabulary
  // ids included.
  s = open_store(path);
  ASSERT_TRUE(s);
  filled = s->rebuild_text_index();
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_EQ(*filled, 0u);
  EXPECT_EQ(s->fts_doc_count(), docs);
  EXPECT_EQ(s->fts_total_len(), len);
  s.reset();
  EXPECT_EQ(index_rows(path), first);
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
}

TEST(RebuildTextIndex, EndsADeferredImportAndSetsCountersFromTheRows) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  add(*s, event("a", "one two", kT));
  s->set_defer_text_index(true);
  add(*s, event("a", "two three three", kT + 1));
  add(*s, event("a", "four", kT + 2));
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM fts_doc"), std::vector<std::string>{"1"});
  // Drifted counters are set right, not adjusted.
  ASSERT_TRUE(s->execute("INSERT INTO fts_doc(seq, len) VALUES (99, 7)"));

  auto filled = s->rebuild_text_index();
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_EQ(*filled, 0u);
  EXPECT_FALSE(s->defer_text_index());
  EXPECT_EQ(s->fts_doc_count(), 3);
  EXPECT_EQ(s->fts_total_len(), 6);
  expect_counters_match_rows(*s);
  EXPECT_EQ(search(*s, "a", "three"), std::vector<int64_t>{2});
  // Afterwards adds index again.
  add(*s, event("a", "five three", kT + 3));
  EXPECT_EQ(search(*s, "a", "three"), (std::vector<int64_t>{2, 4}));
  expect_counters_match_rows(*s);
}

TEST(RebuildTextIndex, EmptyMemoryRebuildsToNothing) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  auto filled = s->rebuild_text_index();
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_EQ(*filled, 0u);
  EXPECT_EQ(s->fts_doc_count(), 0);
  EXPECT_EQ(s->fts_total_len(), 0);
  // Both transactions were closed: another one begins.
  ASSERT_TRUE(s->execute("BEGIN"));
  ASSERT_TRUE(s->execute("COMMIT"));
}

std::string rebuilt_warning(int64_t n) {
  return fmt::format(
      "text index rebuilt on open ({} grains): this file was written when the BM25 leg used Quarn's experimental "
      "FTS index, which is no longer used. One-time; later opens skip it",
      n);
}

TEST(RebuildAtOpen, AFileWithTextsButNoIndexRowsIsRebuiltOnce) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    add(*s, fact("ada", "knows", "bob", kT));
    add(*s, event("a", "the cat sat", kT + 1));
    add(*s, event("b", "cat and dog", kT + 2));
  }
  const std::string indexed = index_rows(path);
  db_test::sqlite(path, "DELETE FROM fts_post; DELETE FROM fts_doc;");

  // With indexing off the index is left as it is.
  {
    auto s = open_store(path, text_index(false));
    ASSERT_TRUE(s);
    for (const auto& w : s->open_warnings()) EXPECT_FALSE(w.starts_with("text index rebuilt")) << w;
    EXPECT_EQ(s->fts_doc_count(), 0);
  }
  EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM fts_doc;"), "0");
  {
    auto s = open_store(path, text_index(true));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->open_warnings(),
              (std::vector<std::string>{"file declared text_index=off; explicit open changed it to on (re-stamped) — "
                                        "grains written under the old setting keep their old indexing",
                                        rebuilt_warning(3)}));
    EXPECT_EQ(s->fts_doc_count(), 3);
    expect_counters_match_rows(*s);
    EXPECT_EQ(search(*s, "b", "dog"), std::vector<int64_t>{3});
  }
  EXPECT_EQ(index_rows(path), indexed);
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->open_warnings().empty());
  }
}

TEST(RebuildAtOpen, TextsWithoutWordsAreNotReportedAsARebuild) {
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    add(*s, event("a", "!!! ???", kT));
  }
  for (int i = 0; i < 2; ++i) {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->open_warnings().empty()) << s->open_warnings().front();
    EXPECT_EQ(s->fts_doc_count(), 0);
  }
}

TEST(RebuildAtOpen, AFailingRebuildFailsTheOpen) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    add(*s, event("a", "the cat sat", kT));
    add(*s, event("a", "a dog", kT + 1));
  }
  // A grain to fill in whose blob no longer decodes.
  db_test::sqlite(path, "DELETE FROM fts_post; DELETE FROM fts_doc; UPDATE grains SET text = NULL, blob = X'00' "
                        "WHERE seq = 2;");
  auto s = OrrinDB::open_internal(path, std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().to_string().starts_with("FMT-E001: format error: ")) << s.error().to_string();
  EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM fts_doc; SELECT quote(text) FROM grains ORDER BY seq;"),
            "0\n'the cat sat'\nNULL");
}

// A COMMIT of either transaction that fails is rolled back, so the store's
// next transaction begins; what the failure leaves is as documented.
TEST(RebuildTextIndex, AFailedCommitIsRolledBackAndTheStoreGoesOn) {
  TempDir dir;
  auto io = std::make_shared<quarn_test::FaultyIO>();
  const std::string path = dir / "m.db";
  {
    auto s = open_store(path, text_index(false), {.io = io, .clock = {}});
    ASSERT_TRUE(s);
    add(*s, event("a", "cat sat", kT));
  }
  auto s = open_store(path, text_index(true), {.io = io, .clock = {}});
  ASSERT_TRUE(s);
  add(*s, event("a", "cat sat dog", kT + 1));
  const int64_t docs = s->fts_doc_count(), len = s->fts_total_len();

  // The backfill's COMMIT is its first write: nothing changes.
  s->set_defer_text_index(true);
  io->faults->writes = true;
  auto failed = s->rebuild_text_index();
  io->faults->writes = false;
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("STO-E001: storage error: ")) << failed.error().to_string();
  EXPECT_TRUE(s->defer_text_index());
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM grains WHERE text IS NULL"), std::vector<std::string>{"1"});
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM fts_doc"), std::vector<std::string>{"1"});
  EXPECT_EQ(s->fts_doc_count(), docs);
  s->set_defer_text_index(false);

  // The second transaction's COMMIT: the text is filled in, the index rows
  // are gone and the counters stay as they were.
  ASSERT_TRUE(s->execute("UPDATE grains SET text = 'cat sat' WHERE seq = 1"));
  ASSERT_TRUE(s->execute("DELETE FROM fts_post"));
  ASSERT_TRUE(s->execute("DELETE FROM fts_doc"));
  // Every token is in the vocabulary and the cache, the tables are empty:
  // the inserts' COMMIT is the rebuild's only write.
  io->faults->writes = true;
  failed = s->rebuild_text_index();
  io->faults->writes = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM fts_post"), std::vector<std::string>{"0"});
  EXPECT_EQ(s->fts_doc_count(), docs);
  EXPECT_EQ(s->fts_total_len(), len);

  // Without the ROLLBACK this add's BEGIN would fail inside the open transaction.
  add(*s, event("a", "cat bird", kT + 2));
  auto ok = s->rebuild_text_index();
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(s->fts_doc_count(), 3);
  expect_counters_match_rows(*s);
  // Equal lengths tie, the newer first; the longest text last.
  EXPECT_EQ(search(*s, "a", "cat"), (std::vector<int64_t>{3, 1, 2}));
}

}  // namespace
