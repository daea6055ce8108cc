// The write road seen from outside: a failed COMMIT leaves the store usable,
// and the sqlite3 command finds in the closed file exactly the rows the
// batches should have written.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "tests/orrindb-store/src/store_test_util.h"
#include "tests/quarn_core/storage/faulty_wal_io.h"

namespace {

using namespace store_test;
using orrindb_core::AddableDyn;
using orrindb_core::Event;
using orrindb_core::Fact;

// Base creation time that the tests shift by small offsets. Two grains with the same fields but
// different times, such as kT and kT + 1, get different hashes and can both be stored.
constexpr int64_t kT = 1'700'000'000'000;

Fact fact(std::string s, std::string p, std::string o, int64_t at) {
  Fact f(std::move(s), std::move(p), std::move(o));
  f.common.created_at = at;
  return f;
}

// The first add runs without faults and fills the term and vocabulary tables. The same fact is
// then added while writes fail, and once more after they recover. The inner scope closes the store
// before the sqlite3 command opens its file.
TEST(StoreAddFailure, FailedCommitRollsBackAndTheStoreGoesOn) {
  TempDir dir;
  const std::string path = dir / "m.db";
  // The test keeps its own shared pointer so that it can still switch faults on and off after the
  // store has taken the io.
  auto io = std::make_shared<quarn_test::FaultyIO>();
  {
    auto s = open_store(path, {}, {.io = io, .clock = {}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->add(fact("ada", "knows", "bob", kT)));
    // Same terms and tokens: preparation writes nothing, only the batch does.
    const auto again = fact("ada", "knows", "bob", kT + 1);
    // The store holds its document count apart from the rows, so a rolled-back batch must leave it
    // where it was.
    const int64_t docs = s->fts_doc_count();
    io->faults->writes = true;
    auto failed = s->add(again);
    // Cleared only after add has returned, so whatever cleanup add does on its way out also runs
    // while writes fail.
    io->faults->writes = false;
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("STO-E001: storage error: ")) << failed.error().to_string();
    EXPECT_EQ(s->fts_doc_count(), docs);
    // Without the ROLLBACK the connection would still be inside the failed
    // transaction and this BEGIN would fail.
    auto ok = s->add(again);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(column0(*s, "SELECT count(*) FROM grains"), std::vector<std::string>{"2"});
  }
  // A plain return rather than a skip: the checks above have already run and count without the
  // command.
  if (!quarn_test::have_sqlite3()) return;
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
  // The failed add had reserved seq 2 and op_seq 2, and reserved numbers are not reused, so the
  // retry is stored as 3 and 3.
  EXPECT_EQ(db_test::sqlite(path, "SELECT seq, op_seq FROM grains JOIN oplog USING (hash) ORDER BY seq;"),
            "1|1\n3|3");
}

TEST(StoreAddFailure, NewTermsOfAFailedCommitAreNotCachedWithoutTheirRows) {
  TempDir dir;
  auto io = std::make_shared<quarn_test::FaultyIO>();
  auto s = open_store(dir / "m.db", {}, {.io = io, .clock = {}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->add(fact("ada", "knows", "bob", kT)));
  const int64_t next_term = s->next_term_id();
  const auto fresh = fact("cyd", "owns", "dog", kT + 1);
  // The batch and the second try at keeping its new texts both fail.
  io->faults->writes = true;
  ASSERT_FALSE(s->add(fresh));
  io->faults->writes = false;
  EXPECT_EQ(s->term_lookup("cyd").value(), std::nullopt);
  // A cached id whose row was rolled back would let later postings name a vocabulary row that the
  // file does not hold.
  EXPECT_FALSE(s->fts_vocab_cache().contains("dog"));
  // The ids of the lost rows are not handed out again.
  const int64_t after = s->next_term_id();
  EXPECT_GT(after, next_term);
  ASSERT_TRUE(s->add(fresh));
  // The namespace is already a term, so "cyd" is the first new text of the retry and takes exactly
  // the id read just before it.
  EXPECT_EQ(s->term_lookup("cyd").value(), after);
  EXPECT_EQ(column0(*s, "SELECT id FROM terms WHERE term = 'cyd'"), std::vector<std::string>{std::to_string(after)});
  EXPECT_EQ(column0(*s, "SELECT id FROM fts_vocab WHERE term = 'dog'"),
            std::vector<std::string>{std::to_string(*s->fts_vocab_cache().find("dog"))});
}

// Reads two hex digits per byte, so "01ff" gives {1, 255}. An empty string gives no bytes, and an
// odd last digit is dropped.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes the path first, in the same order as db_test::sqlite, so the two kinds of query read alike
// below.
std::vector<std::string> lines(const std::string& path, const std::string& sql) {
  return quarn_test::sqlite3_lines(sql, path);
}

// The place among the text's words (ASCII runs, lower-cased) where `term`
// first occurs.
size_t first_word_at(const std::string& text, const std::string& term) {
  size_t at = 0;
  std::string cur;
  // The added space ends the last word; words are compared only when a character outside them is
  // met.
  for (char c : text + " ") {
    // The cast matters: the ctype functions are undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      // In "Event 4 said: the", the term "said" is found at 2, after "event" at 0 and "4" at 1.
      if (cur == term) return at;
      ++at;
      cur.clear();
    }
  }
  // A term that never occurs gets the number of words, which is past every real place.
  return at;
}

TEST(StoreAddInterop, Sqlite3FindsTheRowsOfScriptedBatches) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  // Each pass writes its own file, mtrue.db or mfalse.db, so the row counts below start from an
  // empty store.
  for (bool text_index : {true, false}) {
    SCOPED_TRACE(text_index);
    const std::string path = dir / fmt::format("m{}.db", text_index);
    auto options = OrrinDbOptions::defaults();
    options.text_index = text_index;
    {
      auto s = open_store(path, options);
      ASSERT_TRUE(s);
      std::vector<Fact> facts;
      std::vector<Event> events;
      // The relation cycles by 3 and the person by 4, so the 12 facts have 12 different subject
      // and relation pairs, four facts to each relation.
      for (int i = 0; i < 12; ++i) {
        const char* rel = i % 3 == 0 ? "knows" : (i % 3 == 1 ? "likes" : "mg:owned_by");
        facts.push_back(fact(fmt::format("person-{}", i % 4), rel, fmt::format("thing {}", i), kT + i));
        if (i % 5 == 0) facts.back().namespace_(fmt::format("ns{}", i % 2));
        Event e(fmt::format("Event {} said: the Quick brown fox, again {} times!", i, i % 3));
        e.common.created_at = kT + 100 + i;
        // The odd events 1, 3, 5, 7, 9 and 11 get sessions 1, 0, 2, 1, 0 and 2: six grains over
        // three sessions.
        if (i % 2) e.session_id = fmt::format("session-{}", i % 3);
        events.push_back(std::move(e));
      }
      // Without relation and object the subject makes no triple, so this grain's s, p and o
      // columns are all NULL.
      auto no_object = Event("a grain with a subject only").with_subject("person-1");
      no_object.common.created_at = kT + 500;
      for (size_t from = 0; from < facts.size(); from += 4) {
        std::vector<const AddableDyn*> batch;
        // Three batches of eight, facts and events alternating. The batch holds pointers into both
        // vectors, which must not grow from here on.
        for (size_t i = from; i < from + 4; ++i) batch.push_back(&facts[i]), batch.push_back(&events[i]);
        auto r = s->add_batch_inner(batch);
        ASSERT_TRUE(r) << r.error().to_string();
      }
      ASSERT_TRUE(s->add(no_object));
      // More distinct terms than one statement run writes: the postings go
      // in several runs and must keep the text's order across them.
      std::string words;
      // 37 and 70 share no factor, so this names each of w0 to w69 once, starting w0 w37 w4 w41.
      // That order is neither numeric nor alphabetical, so sorted postings would be noticed.
      for (int i = 0; i < 70; ++i) words += fmt::format("w{} ", (i * 37) % 70);
      // Both forms count towards the same term: w3 reaches a tf of 3, keeps its first place, and
      // the text has 72 tokens in all.
      Event many(words + "w3 W3");
      many.common.created_at = kT + 600;
      ASSERT_TRUE(s->add(many));
    }
    EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
    // 12 facts, 12 events, the grain with only a subject and the one with many words.
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM grains;"), "26");

    // Hash, type, svf, liveness and the all-or-none triple columns.
    for (const auto& row : lines(path, "SELECT hex(hash), hex(blob), gtype, created_at = svf, svt IS NULL, "
                                       "(s IS NULL) + (p IS NULL) + (o IS NULL) FROM grains;")) {
      std::vector<std::string> col;
      std::stringstream ss(row);
      for (std::string c; std::getline(ss, c, '|');) col.push_back(c);
      ASSERT_EQ(col.size(), 6u) << row;
      const auto blob = unhex(col[1]);
      std::string upper = orrindb_core::Hash::of(blob).to_string();
      // The sqlite hex function writes upper-case digits, so the recomputed hash is raised to
      // match.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(col[0], upper);
      auto d = orrindb_core::deserialize_blob(blob);
      ASSERT_TRUE(d);
      EXPECT_EQ(col[2], std::to_string(static_cast<int>(d->grain_type)));
      EXPECT_EQ(col[3], "1");
      EXPECT_EQ(col[4], "1");
      // The column counts NULLs among s, p and o: 0 with a triple, 3 without. A 1 or 2 would be a
      // triple written in part.
      EXPECT_TRUE(col[5] == "0" || col[5] == "3") << row;
    }
    // Index rows: one triple per fact, osp only for entity relations, one
    // head per chain, the latest naming the newest, a thread row per session.
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM triples;"), "12");
    // "knows" and "mg:owned_by" have four facts each; the four "likes" facts get no row here.
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM osp;"), "8");
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM osp JOIN terms ON terms.id = osp.p "
                                    "WHERE term NOT IN ('knows', 'mg:owned_by');"),
              "0");
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM (SELECT ns, s, p FROM heads GROUP BY 1, 2, 3 "
                                    "HAVING count(*) > 1);"),
              "0");
    // Newest means the highest seq in the chain, not the latest created_at.
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM entity_latest e WHERE seq <> (SELECT max(seq) FROM "
                                    "triples t WHERE t.ns = e.ns AND t.s = e.s AND t.p = e.p);"),
              "0");
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM entity_latest e JOIN grains g USING (seq) "
                                    "WHERE e.hash <> g.hash;"),
              "0");
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM heads;"),
              db_test::sqlite(path, "SELECT count(*) FROM entity_latest;"));
    // Counted per grain, not per distinct session: the six odd events give six rows.
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM thread_idx JOIN terms ON terms.id = session "
                                    "WHERE term LIKE 'session-%';"),
              "6");
    // 26 distinct values from 1 to 26 leave no gap, which the next query relies on when it pairs
    // each row with op_seq + 1.
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(DISTINCT op_seq), min(op_seq), max(op_seq), min(op) = 1 AND "
                                    "max(op) = 1 FROM oplog;"),
              "26|1|26|1");
    // The clock value must rise strictly from one log row to the next, within a batch as well as
    // between batches.
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM oplog a JOIN oplog b ON b.op_seq = a.op_seq + 1 "
                                    "WHERE b.hlc <= a.hlc;"),
              "0");

    if (!text_index) {
      EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM grains WHERE text IS NOT NULL;"), "0");
      // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
      EXPECT_EQ(db_test::sqlite(path, "SELECT (SELECT count(*) FROM fts_post) + (SELECT count(*) FROM fts_doc) + "
                                      "(SELECT count(*) FROM fts_vocab);"),
                "0");
      continue;
    }
    // Postings: tf sums to len and matches the test's own tokenisation, one
    // row per term in the order the text first names them.
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM fts_doc;"), "26");
    EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM fts_doc d WHERE len <> (SELECT sum(tf) FROM fts_post p "
                                    "WHERE p.seq = d.seq);"),
              "0");
    for (const auto& seq : lines(path, "SELECT seq FROM grains;")) {
      const auto text = db_test::sqlite(path, "SELECT text FROM grains WHERE seq = " + seq + ";");
      std::vector<std::pair<std::string, int64_t>> stored;
      // Ordering by rowid gives the postings in the order they were written, which is what the
      // comparison is about.
      for (const auto& row : lines(path, "SELECT v.term, p.tf FROM fts_post p JOIN fts_vocab v ON v.id = p.term "
                                         "WHERE p.seq = " + seq + " ORDER BY p.rowid;")) {
        const auto bar = row.find('|');
        stored.emplace_back(row.substr(0, bar), std::stoll(row.substr(bar + 1)));
      }
      const auto counts = ascii_terms(text);
      std::vector<std::pair<std::string, int64_t>> want;
      for (const auto& [term, tf] : counts) want.emplace_back(term, tf);
      // Two different terms cannot share a first place, so the sort has no ties and the expected
      // order is unique.
      std::ranges::sort(want, {}, [&](const auto& e) { return first_word_at(text, e.first); });
      EXPECT_EQ(stored, want) << text;
      // Each posting carries a copy of its grain's namespace: one distinct value, equal to the
      // grain's, means that every copy agrees.
      EXPECT_EQ(db_test::sqlite(path, "SELECT count(DISTINCT p.ns) = 1 AND min(p.ns) = g.ns FROM fts_post p JOIN "
                                      "grains g USING (seq) WHERE seq = " + seq + ";"),
                "1");
    }
  }
}

}  // namespace

namespace {

using namespace store_test;

// A COMMIT that fails and leaves the transaction open (a deferred foreign
// key still violated): the writer rolls it back, so the next write begins.
TEST(StoreAddFailure, CommitFailureThatKeepsTheTransactionIsRolledBack) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  // Enforcement has to be on for this connection, or the orphan row below would commit.
  ASSERT_TRUE(s->query_all("PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(s->execute("CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
  // The deferred constraint is checked at COMMIT and not at the INSERT, so the callback succeeds
  // and only the commit can fail.
  ASSERT_TRUE(s->execute(
      "CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto r = s->write_transaction([&]() -> orrindb_store::Result<void> {
    STORE_TRY(s->execute("INSERT INTO child VALUES (42)"));
    return {};
  });
  ASSERT_FALSE(r);
  // The text names the commit, which shows that the insert itself went through.
  EXPECT_EQ(r.error().to_string(), "STO-E001: storage error: deferred foreign key constraint failed on commit");
  auto h = s->add(orrindb_core::Event("after the failed commit"));
  ASSERT_TRUE(h) << h.error().to_string();
  // The row with 42 went away with the rollback and was not carried into the transaction of the
  // later add.
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM child"), std::vector<std::string>{"0"});
}

}  // namespace
