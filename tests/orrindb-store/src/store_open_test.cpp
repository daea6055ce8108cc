// Opening a memory: a new file, reopening with the file's stamps reconciled
// against the caller's options, loading the counters, the legacy index, and
// the errors of files that cannot be opened.
#include <filesystem>
#include <fstream>

#include "quarn/src/quarn.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
namespace fs = std::filesystem;

// The stamp is a JSON array, sorted and without blanks, whatever form the names were declared in.
// The two raw literals join into one string.
const char* kDefaultStamp =
    R"(["delegates_to","knows","mg:assigned_to","mg:capable_of","mg:delegates_to","mg:depends_on",)"
    R"("mg:handed_off_to","mg:owned_by","part_of","reports_to"])";
// The warning for a change from off to on; the opposite direction is spelled out in its own case
// below.
const char* kTextWarning =
    "file declared text_index=off; explicit open changed it to on (re-stamped) — grains written under the old "
    "setting keep their old indexing";
const char* kRelationWarning =
    "file-declared entity_relations differ from explicit options (re-stamped) — OSP rows indexed under the old set "
    "are unchanged";

TEST(StoreOpen, NewPathGivesStampedEmptyMemory) {
  TempDir dir;
  const std::string path = dir / "sub/m.db";
  // The parent directory is made first because an open does not create it;
  // EngineErrorsAreStorageErrors expects a missing parent to fail.
  fs::create_directories(dir / "sub");
  auto s = open_store(path);
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::exists(path));
  // The blob directory appears with the open itself, before any blob is stored.
  EXPECT_TRUE(fs::is_directory(path + ".blobs"));
  EXPECT_EQ(s->blob_dir(), path + ".blobs");
  EXPECT_FALSE(fs::exists(path + ".telemetry.db"));
  EXPECT_TRUE(s->open_warnings().empty());
  EXPECT_EQ(meta_value(*s, "text_index"), "1");
  EXPECT_EQ(meta_value(*s, "entity_relations"), kDefaultStamp);
  EXPECT_TRUE(s->text_index());
  EXPECT_FALSE(s->defer_text_index());
  EXPECT_EQ(s->entity_relations(), OrrinDbOptions::defaults().entity_relations);
  // The next_ counters hold the number to be given out next, so they start at 1 in an empty file,
  // while the clock and the totals start at 0.
  EXPECT_EQ(s->next_seq(), 1);
  EXPECT_EQ(s->next_op_seq(), 1);
  EXPECT_EQ(s->last_hlc(), 0);
  EXPECT_EQ(s->next_term_id(), 1);
  EXPECT_EQ(s->fts_doc_count(), 0);
  EXPECT_EQ(s->fts_total_len(), 0);
  EXPECT_TRUE(s->term_cache().empty());
  EXPECT_FALSE(s->declared_embedding());
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), std::vector<std::string>{"13"});
  // The filter on sql leaves out the indexes SQLite makes by itself for keys and unique columns,
  // which have no stored statement.
  EXPECT_EQ(column0(*s, "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_fts_post", "idx_fts_post_seq", "idx_grains_hash", "idx_osp", "idx_osp_seq",
                                      "idx_pos", "idx_spo", "idx_thread", "idx_triples_seq"}));
}

// A file's stamps, then an open with or without options.
struct ReopenCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> stamps;  // written into meta before the reopen
  // Without options the file's own stamps decide; with options the caller's values win, and a
  // valid stamp that differs is replaced with a warning.
  std::optional<OrrinDbOptions> options;
  bool text_index;
  // The text in meta after the reopen, checked apart from the live setting: the stamp "true", for
  // example, reads as off and is rewritten as "0".
  std::string text_stamp;
  std::string relation_stamp;
  // The complete list in order, with the text index warning before the relation warning.
  std::vector<std::string> warnings;
};

// Changes nothing but the relations, so the cases using it expect the text index on, as in the
// defaults.
OrrinDbOptions with_relations(std::set<std::string> r) {
  auto o = OrrinDbOptions::defaults();
  o.entity_relations = std::move(r);
  return o;
}

TEST(StoreOpen, ReopenReconcilesStampsWithOptions) {
  // The first open writes default stamps and a case overwrites just the keys it names. Relations
  // compare as sets: ["part_of","knows"] matches {knows, part_of} without a warning and is
  // rewritten sorted. A malformed list counts as undeclared, so there is nothing to differ from:
  // no warning, and the options or the defaults are stamped.
  const std::vector<ReopenCase> cases = {
      {"off kept without options", {{"text_index", "0"}}, std::nullopt, false, "0", kDefaultStamp, {}},
      {"off turned on by defaults", {{"text_index", "0"}}, OrrinDbOptions::defaults(), true, "1", kDefaultStamp,
       {kTextWarning}},
      {"the word true is off", {{"text_index", "true"}}, std::nullopt, false, "0", kDefaultStamp, {}},
      {"on kept by defaults", {{"text_index", "1"}}, OrrinDbOptions::defaults(), true, "1", kDefaultStamp, {}},
      {"options turn it off",
       {{"text_index", "1"}},
       [] {
         auto o = OrrinDbOptions::defaults();
         // Only this field leaves the defaults, so the relation stamp stays as it was and the text
         // warning is the only one.
         o.text_index = false;
         return o;
       }(),
       false,
       "0",
       kDefaultStamp,
       {"file declared text_index=on; explicit open changed it to off (re-stamped) — grains written under the old "
        "setting keep their old indexing"}},
      {"declared relations kept without options", {{"entity_relations", R"([ "part_of" , "knows","knows" ] )"}},
       std::nullopt, true, "1", R"(["knows","part_of"])", {}},
      {"same set in another order", {{"entity_relations", R"(["part_of","knows"])"}},
       with_relations({"knows", "part_of"}), true, "1", R"(["knows","part_of"])", {}},
      {"another set", {{"entity_relations", R"(["part_of","knows"])"}}, with_relations({"knows"}), true, "1",
       R"(["knows"])", {kRelationWarning}},
      {"a subset declared", {{"entity_relations", R"(["knows"])"}}, with_relations({"knows", "part_of"}), true, "1",
       R"(["knows","part_of"])", {kRelationWarning}},
      {"malformed relations are undeclared", {{"entity_relations", R"(["knows",3])"}}, with_relations({"x"}), true,
       "1", R"(["x"])", {}},
      {"trailing text is malformed", {{"entity_relations", R"(["knows"] x)"}}, std::nullopt, true, "1",
       kDefaultStamp, {}},
      {"an object is malformed", {{"entity_relations", R"({"a":"b"})"}}, std::nullopt, true, "1", kDefaultStamp,
       {}},
      {"both warnings in order",
       {{"text_index", "0"}, {"entity_relations", R"(["knows"])"}},
       OrrinDbOptions::defaults(),
       true,
       "1",
       kDefaultStamp,
       {kTextWarning, kRelationWarning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "m.db";
    {
      auto s = open_store(path);
      ASSERT_TRUE(s);
      // Replaces the stamps of the open just above. The store must then close, since the stamps
      // are reconciled when a memory is opened.
      for (const auto& [k, v] : c.stamps) ASSERT_TRUE(s->meta_put(k, v));
    }
    auto s = open_store(path, c.options);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text_index(), c.text_index);
    EXPECT_EQ(meta_value(*s, "text_index"), c.text_stamp);
    EXPECT_EQ(meta_value(*s, "entity_relations"), c.relation_stamp);
    EXPECT_EQ(s->open_warnings(), c.warnings);
  }
}

TEST(StoreOpen, DeclaredEmbeddingNeedsModelAndUnsignedDimension) {
  // A dimension is decimal digits with at most one leading plus, and nothing before or after. It
  // must fit 64 unsigned bits: 18446744073709551615 is the largest value, and one more declares
  // nothing.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> dims = {
      {"384", 384}, {"+384", 384}, {"18446744073709551615", UINT64_MAX}, {"-1", std::nullopt},
      {"384x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 384", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"++1", std::nullopt}};
  for (const auto& [dim, expected] : dims) {
    SCOPED_TRACE(dim);
    TempDir dir;
    const std::string path = dir / "m.db";
    {
      auto s = open_store(path);
      ASSERT_TRUE(s);
      // The model is present in every one of these cases, so the dimension's text alone decides
      // the outcome.
      ASSERT_TRUE(s->meta_put("embedding_model", "mini"));
      ASSERT_TRUE(s->meta_put("embedding_dim", dim));
    }
    auto s = open_store(path);
    ASSERT_TRUE(s);
    if (expected) {
      ASSERT_TRUE(s->declared_embedding());
      EXPECT_EQ(*s->declared_embedding(), (orrindb_store::DeclaredEmbedding{"mini", *expected}));
    } else {
      EXPECT_FALSE(s->declared_embedding());
    }
  }
  // A dimension without its model declares nothing.
  TempDir dir;
  {
    // A new directory, so no model from the loop above is in this file.
    auto s = open_store(dir / "m.db");
    ASSERT_TRUE(s->meta_put("embedding_dim", "384"));
  }
  EXPECT_FALSE(open_store(dir / "m.db")->declared_embedding());
}

TEST(StoreOpen, CountersLoadFromTheFileAndTermsAreReadWhenMet) {
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    // The rows are out of order on purpose for the checks below: in most tables the largest number
    // is not in the last row, so a counter taken from the last row would be wrong.
    for (const char* sql : {
             "INSERT INTO terms(id, term) VALUES (5, 'alice'), (2, 'shared'), (9, NULL), (7, x'6262')",
             "INSERT INTO grains(seq, blob) VALUES (41, x'00'), (12, x'01')",
             "INSERT INTO oplog(op_seq, hlc, op, hash) VALUES (6, 100, 1, x'00'), (3, 900, 1, x'00')",
             "INSERT INTO fts_doc(seq, len) VALUES (41, 4), (12, 6)",
             "INSERT INTO grains(seq, blob, text) VALUES (50, x'02', 'words')",
         })
      ASSERT_TRUE(s->execute(sql)) << sql;
  }
  auto s = open_store(path);
  ASSERT_TRUE(s);
  // No term is read at open; each is read from the file when first met,
  // and cached. A text the file holds only as a blob is no term.
  EXPECT_TRUE(s->term_cache().empty());
  EXPECT_EQ(s->term_lookup("alice").value(), 5);
  EXPECT_EQ(s->term_lookup("shared").value(), 2);
  // Row 7 holds the bytes 0x62 0x62, which spell "bb", but as a blob. The lookup succeeds and
  // finds nothing, and the miss does not enter the cache.
  EXPECT_EQ(s->term_lookup("bb").value(), std::nullopt);
  EXPECT_EQ(cache_entries(s->term_cache()), (std::map<std::string, int64_t>{{"alice", 5}, {"shared", 2}}));
  // An add interns its texts through the file too: no second row, and a new
  // text takes the id past the largest.
  EXPECT_EQ(s->term_id("alice").value(), 5);
  // Finding alice used up no id. The largest id is 9, and its row counts although its term is
  // NULL, so the next is 10, which carol then takes.
  EXPECT_EQ(s->next_term_id(), 10);
  EXPECT_EQ(s->term_id("carol").value(), 10);
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM terms WHERE term IN ('alice', 'carol')"), std::vector<std::string>{"2"});
  // One past the largest seq, 50, from the grain inserted last.
  EXPECT_EQ(s->next_seq(), 51);
  EXPECT_EQ(s->next_op_seq(), 7);
  // The largest clock value, which here belongs to op_seq 3 and not to the newest operation, 6.
  EXPECT_EQ(s->last_hlc(), 900);
  // Counted from fts_doc alone: two rows with lengths 4 + 6 = 10. Grain 50 has text but no row
  // there, so it adds nothing.
  EXPECT_EQ(s->fts_doc_count(), 2);
  EXPECT_EQ(s->fts_total_len(), 10);
}

TEST(StoreOpen, NonIntegerCountersCountAsZero) {
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    auto s = open_store(path);
    ASSERT_TRUE(s);
    // Text sorts above every number, so MAX and SUM see text or a real.
    ASSERT_TRUE(s->execute("INSERT INTO oplog(op_seq, hlc, op, hash) VALUES (1, 'soon', 1, x'00')"));
    // SQLite sums 'long' as 0, so the total is the real number 2.5. It is not an integer and loads
    // as 0, not as 2.
    ASSERT_TRUE(s->execute("INSERT INTO fts_doc(seq, len) VALUES (1, 'long'), (2, 2.5)"));
  }
  auto s = open_store(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->last_hlc(), 0);
  // Counters load independently: the clock text that reads as 0 does not disturb op_seq, where 1
  // leads to 2.
  EXPECT_EQ(s->next_op_seq(), 2);
  // Rows are counted whatever their length column holds.
  EXPECT_EQ(s->fts_doc_count(), 2);
  EXPECT_EQ(s->fts_total_len(), 0);
}

TEST(StoreOpen, LegacyFullTextIndexIsDroppedAtFirstOpen) {
  TempDir dir;
  const std::string path = dir / "m.db";
  { ASSERT_TRUE(open_store(path)); }
  {
    // Goes to the engine directly, with index methods enabled, to make an index the store does not
    // create itself. The open above has already made the grains table it needs, and this scope
    // closes the connection before the store opens the file again.
    auto db = quarn::block_on(quarn::Builder(path).set_feature(quarn::Feature::IndexMethod, true).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    auto made = quarn::block_on(conn->execute("CREATE INDEX idx_fts ON grains USING fts (text)"));
    ASSERT_TRUE(made) << made.error().to_string();
  }
  auto s = open_store(path);
  ASSERT_TRUE(s);
  EXPECT_TRUE(column0(*s, "SELECT name FROM sqlite_schema WHERE name = 'idx_fts'").empty());
  // The index is dropped silently, with no warning to the caller.
  EXPECT_TRUE(s->open_warnings().empty());
}

TEST(StoreOpen, EngineErrorsAreStorageErrors) {
  TempDir dir;
  // A directory where the file should be.
  fs::create_directories(dir / "adir");
  // Calls open_internal directly because the test needs the error, not just a store.
  auto r = OrrinDB::open_internal(dir / "adir", std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), orrindb_core::OrrinDbError::Kind::Storage);
  // Only the prefix is compared, which leaves the wording of the underlying failure open.
  EXPECT_TRUE(r.error().to_string().starts_with("STO-E001: storage error: ")) << r.error().to_string();
  // A missing parent directory.
  r = OrrinDB::open_internal(dir / "missing/m.db", std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("STO-E001: storage error: ")) << r.error().to_string();
  // Bytes that are no database: too short for a header, and a page of junk.
  {
    // These 15 bytes are fewer than the 100 of an SQLite header, while the 8192 bytes of junk are
    // long enough but do not start with its signature. Both streams close with this scope, so the
    // bytes are on file before the opens.
    std::ofstream f(dir / "short.db", std::ios::binary);
    f << "not a database\n";
    std::ofstream g(dir / "junk.db", std::ios::binary);
    g << std::string(8192, 'x');
  }
  r = OrrinDB::open_internal(dir / "short.db", std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "STO-E001: storage error: file is not a database");
  r = OrrinDB::open_internal(dir / "junk.db", std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("STO-E001: storage error: ")) << r.error().to_string();
}

}  // namespace
