// Writes through the facade as the sqlite3 command sees them in the closed
// memory file: the grain rows of single and batch adds, not one changed
// byte of any table after a refused batch, and the meta rows of saved
// queries and templates, also rows that sqlite3 wrote for the facade to load.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/orrindb-cal/src/facade_test_util.h"

namespace orrindb_cal {
namespace {

using namespace facade_test;

// Every row of the tables a write touches, as sqlite3 prints them.
std::string snapshot(const std::string& path) {
  // The letter in front of each row names its table, so equal values in two tables cannot be
  // mistaken for each other. The fixed orders make two snapshots of the same content equal as
  // strings; the numbers in ORDER BY count that letter as column 1.
  return db_test::sqlite(path,
                         "SELECT 'g', seq, hex(hash), ns, gtype, created_at, s, p, o FROM grains ORDER BY seq;"
                         "SELECT 't', * FROM terms ORDER BY 2;"
                         "SELECT 'l', op_seq, op, hex(hash) FROM oplog ORDER BY op_seq;"
                         "SELECT 'x', * FROM triples ORDER BY 2, 3, 4, 5;"
                         "SELECT 'e', ns, s, p, o, seq, hex(hash) FROM entity_latest ORDER BY 2, 3, 4;"
                         "SELECT 'h', ns, s, p, seq, hex(hash), created_at FROM heads ORDER BY 2, 3, 4, 5;"
                         "SELECT 'd', * FROM fts_doc ORDER BY 2;"
                         "SELECT 'v', * FROM fts_vocab ORDER BY 2;"
                         "SELECT 'p', * FROM fts_post ORDER BY 2, 3;");
}

TEST(FacadeInterop, Sqlite3SeesTheRowsWrittenThroughTheFacade) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  store_test::TempDir dir;
  const std::string path = dir / "m.db";
  std::vector<Hash> hashes;
  {
    // The inner block ends the facade's life before sqlite3 reads the path, so the rows are looked
    // at in a closed file.
    auto f = open_facade(path);
    ASSERT_TRUE(f);
    auto one = f->cal_add("fact", fact("ada", "likes", "tea", 1));
    ASSERT_TRUE(one);
    hashes.push_back(*one);
    // The event has no subject or object, and the second fact names its own namespace, "team"; the
    // others land in "shared".
    const std::vector<AddBatchItem> batch = {{"event", Json{{"content", "we met"}, {"created_at", kT0 + 2}}},
                                             {"fact", fact("bob", "owns", "a boat", 3, "team")}};
    auto more = f->cal_add_batch(batch);
    ASSERT_TRUE(more);
    hashes.insert(hashes.end(), more->begin(), more->end());
  }
  // Subject and object need LEFT JOIN, because an inner join would drop the event's row; coalesce
  // shows the gaps as "-". The namespace uses an inner join, so a grain without one would be
  // missing from the output and fail the comparison.
  const std::string rows = db_test::sqlite(
      path,
      "SELECT lower(hex(g.hash)), g.gtype, g.created_at, n.term, coalesce(s.term, '-'), coalesce(o.term, '-') "
      "FROM grains g JOIN terms n ON n.id = g.ns LEFT JOIN terms s ON s.id = g.s LEFT JOIN terms o ON o.id = g.o "
      "ORDER BY g.seq;");
  // Facts are stored as type 0 and events as type 1, and the stored hash in lower-case hex equals
  // the text form of the returned one. The order by seq also shows that a batch keeps the order of
  // its items.
  EXPECT_EQ(rows, fmt::format("{}|0|{}|shared|ada|tea\n{}|1|{}|shared|-|-\n{}|0|{}|team|bob|a boat", hashes[0].to_string(),
                              kT0 + 1, hashes[1].to_string(), kT0 + 2, hashes[2].to_string(), kT0 + 3));
  // A batch leaves one log record for each grain, with the same op value 1 as the single add, not
  // one record for the batch.
  EXPECT_EQ(db_test::sqlite(path, "SELECT op, lower(hex(hash)) FROM oplog ORDER BY op_seq;"),
            fmt::format("1|{}\n1|{}\n1|{}", hashes[0].to_string(), hashes[1].to_string(), hashes[2].to_string()));
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");

  // A batch refused at its third item: the file is unchanged, also in the
  // terms and the text index, which a half-written batch would have grown.
  const std::string before = snapshot(path);
  // Without this check two empty snapshots would compare equal and the test would prove nothing.
  ASSERT_FALSE(before.empty());
  {
    auto f = open_facade(path);
    ASSERT_TRUE(f);
    // The first two items are acceptable and bring words the file does not have yet, so any part
    // of them left behind would show. The unknown type "fcat" in the last one is what refuses the
    // batch.
    const std::vector<AddBatchItem> refused = {{"fact", fact("cy", "knows", "new words here", 4)},
                                               {"event", Json{{"content", "another fresh sentence"}}},
                                               {"fcat", fact("dee", "is", "late", 5)}};
    EXPECT_FALSE(f->cal_add_batch(refused));
  }
  // The facade was opened and closed in between, so this also shows that opening alone leaves
  // these tables as they were.
  EXPECT_EQ(snapshot(path), before);
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
}

TEST(FacadeInterop, SavedQueriesAndTemplatesAsMetaRows) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  store_test::TempDir dir;
  const std::string path = dir / "m.db";
  uint64_t q_updated = 0, t_updated = 0;
  {
    auto f = open_facade(path);
    ASSERT_TRUE(f);
    const std::vector<QueryParam> params = {{"user", std::nullopt}};
    ASSERT_TRUE(f->define_query("weekly", "RECALL facts LIMIT 5", std::nullopt, params));
    ASSERT_TRUE(f->define_template("brief", "{{#each grains}}{{subject}}\n{{/each}}", "short", std::nullopt,
                                   std::vector<std::string>{"fact"}));
    // Defined and dropped again, so that the listing below also proves that a drop removes the
    // row.
    ASSERT_TRUE(f->define_query("dropped", "RECALL facts", std::nullopt, {}));
    ASSERT_TRUE(f->drop_query("dropped"));
    // The update times come from the clock at definition, so they are read back here to be put
    // into the expected rows.
    q_updated = *f->get_query("weekly")->updated_at;
    t_updated = *f->get_template("brief")->updated_at;
  }
  // GLOB minds letter case, as the facade's prefixes do. The format call halves doubled braces, so
  // four in the source stand for the two that open or close a template tag. A parameter without a
  // default is stored with its name alone.
  EXPECT_EQ(db_test::sqlite(path, "SELECT k, v FROM meta WHERE k GLOB 'qry:*' OR k GLOB 'tpl:*' ORDER BY k;"),
            fmt::format("qry:weekly|{{\"body\":\"RECALL facts LIMIT 5\",\"description\":\"\",\"params\":"
                        "[{{\"name\":\"user\"}}],\"last_run_at\":null,\"updated_at\":{}}}\n"
                        "tpl:brief|{{\"source\":\"{{{{#each grains}}}}{{{{subject}}}}\\n{{{{/each}}}}\","
                        "\"description\":\"short\",\"parent\":null,\"grain_types\":[\"fact\"],"
                        "\"last_run_at\":null,\"updated_at\":{}}}",
                        q_updated, t_updated));

  // Rows from sqlite3: valid ones load, bad ones warn, other letter case is
  // not ours.
  db_test::sqlite(path,
                  "INSERT INTO meta(k, v) VALUES "
                  "('qry:monthly', '{\"body\":\"RECALL events\",\"updated_at\":5}'), "
                  "('qry:garbled', 'not json'), "
                  "('qry:Task Executor', '{\"body\":\"RECALL facts\"}'), "
                  "('qry:', '{\"body\":\"RECALL facts\"}'), "
                  "('Qry:other', '{\"body\":\"RECALL facts\"}'), "
                  "('tpl:kid', '{\"source\":\"x\",\"description\":\"\",\"parent\":\"brief\",\"grain_types\":[]}'), "
                  "('tpl:garbled', '{'), "
                  "('tpl:readable', '{\"source\":\"x\",\"description\":\"\",\"grain_types\":[]}'), "
                  "('tpl:', '{\"source\":\"x\",\"description\":\"\",\"grain_types\":[]}'), "
                  "('TPL:other', '{\"source\":\"x\",\"description\":\"\",\"grain_types\":[]}');");
  auto f = open_facade(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get_query("monthly")->updated_at, 5u);
  EXPECT_EQ(f->get_query("weekly")->updated_at, q_updated);
  // Eighteen built-in queries plus weekly and monthly. The garbled row, the empty name, the
  // built-in name and the "Qry:" row add nothing.
  EXPECT_EQ(f->list_queries().size(), 20u);
  EXPECT_EQ(f->get_template("kid")->parent, "brief");
  EXPECT_EQ(f->get_template("brief")->grain_types, std::vector<std::string>{"fact"});
  // brief and kid are the two that came from rows, which leaves nine entries that no row supplied.
  EXPECT_EQ(f->list_templates().size(), 11u);
  std::vector<std::string> heads;
  // The text is cut before the error detail, so the check covers kind and name and not the wording
  // of the reason. Rows with upper-case letters in the prefix give no warning either.
  for (const std::string& w : f->meta_warnings()) heads.push_back(w.substr(0, w.find(" is in the file")));
  // Sorted so that the comparison does not depend on the order in which rows are loaded.
  std::sort(heads.begin(), heads.end());
  EXPECT_EQ(heads, (std::vector<std::string>{"saved query \"\"", "saved query \"Task Executor\"",
                                             "saved query \"garbled\"", "template \"\"", "template \"garbled\"",
                                             "template \"readable\""}));
  // A run writes its row, and sqlite3 reads the file whole.
  ASSERT_TRUE(f->update_query_last_run("monthly"));
  // Closes the file before sqlite3 reads it again.
  f.reset();
  // The comparison prints 1 when true: the run time is a current clock value, far above 5, while
  // the update time keeps the 5 from the inserted row.
  EXPECT_EQ(db_test::sqlite(path, "SELECT json_extract(v, '$.last_run_at') > 5, json_extract(v, '$.updated_at') "
                                  "FROM meta WHERE k = 'qry:monthly';"),
            "1|5");
  // Five of each kind: the loaded ones and also those that only gave warnings, since a row that
  // fails to load is not deleted.
  EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM meta WHERE k GLOB 'qry:*' OR k GLOB 'tpl:*';"), "10");
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
}

}  // namespace
}  // namespace orrindb_cal
