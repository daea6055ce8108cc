// The document schema a full-text index gives the library, the index
// columns it refuses, and names that SQL reads only in quotes.
#include <gtest/gtest.h>

#include "fts_dir_fixture.h"
#include "quarn_core/index_method/fts_index.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_test {
namespace {

using namespace quarn_core::index_method;

// Checks how a full-text index turns its table, columns and parameters into a document schema and
// query patterns. The config helper builds what attach takes, so most checks call FtsIndexMethod
// directly, with no database. Where SQL parsing or stored state matters, a test also opens an
// FtsDirDb and runs real statements, for which an empty string from run means success.
IndexMethodConfiguration config(std::string table, std::vector<std::string> columns,
                                std::map<std::string, quarn_core::Value> params = {}) {
  IndexMethodConfiguration cfg;
  cfg.table_name = std::move(table);
  cfg.index_name = "fx";
  size_t pos = 0;
  // Positions count from 0 in the order given; the names can be moved out because columns is the
  // function's own copy.
  for (auto& c : columns) cfg.columns.push_back({std::move(c), pos++});
  cfg.parameters = std::move(params);
  return cfg;
}

TEST(FtsIndexSchema, RowidFirstThenOneFieldPerColumnWithTheTokenizer) {
  // The tokenizer's text includes its own single quotes, and attach must still resolve it to the
  // Simple analyzer.
  auto a = FtsIndexMethod().attach(
      config("docs", {"title", "body"}, {{"tokenizer", quarn_core::Value::text("'simple'")}}));
  ASSERT_TRUE(a) << a.error().to_string();
  // The first star unwraps the result and the second the attachment; the cast throws if attach
  // returned another type.
  const auto& fa = dynamic_cast<const FtsIndexAttachment&>(**a);
  ASSERT_TRUE(fa.schema);
  EXPECT_EQ(fa.rowid_field, 0u);
  ASSERT_TRUE(fa.schema->field("rowid"));
  EXPECT_EQ(*fa.schema->field("rowid"), 0u);
  ASSERT_EQ(fa.text_fields.size(), 2u);
  EXPECT_EQ(fa.text_fields[0].first.name, "title");
  // Field 0 is the rowid, so the column at position i gets field i + 1: title is 1 and body is 2.
  EXPECT_EQ(fa.text_fields[0].second, 1u);
  EXPECT_EQ(fa.text_fields[1].first.name, "body");
  EXPECT_EQ(fa.text_fields[1].second, 2u);
  for (const auto& f : fa.schema->text_fields()) EXPECT_EQ(f.analyzer, quarn_fts::AnalyzerKind::Simple);
  auto plain = FtsIndexMethod().attach(config("docs", {"title"}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(dynamic_cast<const FtsIndexAttachment&>(**plain).schema->text_field(1).analyzer,
            quarn_fts::AnalyzerKind::Default);
}

TEST(FtsIndexSchema, ColumnsThatCannotBeFieldsAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"rowid", "fts index column 'rowid' is not allowed: the index keeps the row's rowid in a field of that name"},
      {"RowId", "fts index column 'RowId' is not allowed: the index keeps the row's rowid in a field of that name"},
      {"-x", "fts index column '-x' is not allowed: full-text field names must be non-empty and must not begin with '-'"},
      {"", "fts index column '' is not allowed: full-text field names must be non-empty and must not begin with '-'"},
  };
  for (const auto& [col, message] : cases) {
    SCOPED_TRACE(col);
    // The refused name comes second, after a valid one, so each column has to be checked, not just
    // the first.
    auto a = FtsIndexMethod().attach(config("docs", {"title", col}));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().to_string(), "Parse error: " + message);
  }
  // A repeated column is refused as well; its message is not pinned.
  EXPECT_FALSE(FtsIndexMethod().attach(config("docs", {"title", "title"})));

  FtsDirDb f;
  f.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, rowid_text TEXT, \"-dash\" TEXT)");
  EXPECT_EQ(run(f.conn, "CREATE INDEX fr ON t USING fts (title, \"-dash\")"),
            "Parse error: fts index column '-dash' is not allowed: full-text field names must be non-empty and must "
            "not begin with '-'");
  // Only the name rowid itself is reserved, so rowid_text is accepted. The name fr is free again
  // because the refused statement above left no index behind.
  EXPECT_EQ(run(f.conn, "CREATE INDEX fr ON t USING fts (rowid_text)"), "");
  EXPECT_EQ(f.rows("SELECT count(*) FROM sqlite_schema WHERE name = 'fr'"), "1");
}

// Names that need quotes go into the patterns quoted: the index is made,
// loads again after reopening, and answers queries.
TEST(FtsIndexSchema, PatternsQuoteNamesThatNeedIt) {
  auto a = FtsIndexMethod().attach(config("order", {"my col", "select"}));
  ASSERT_TRUE(a) << a.error().to_string();
  const auto def = (*a)->definition();
  // Index 6 needs at least seven patterns in the definition; reordering them changes which one is
  // inspected here.
  auto text = quarn_parser::ast::to_sql(*def.patterns[6]);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"order\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"my col\""), std::string::npos) << *text;

  FtsDirDb f;
  f.exec("CREATE TABLE \"order\"(id INTEGER PRIMARY KEY, \"my col\" TEXT, \"select\" TEXT)");
  f.exec("INSERT INTO \"order\" VALUES (1, 'red apple', 'x'), (2, 'green pear', 'apple pie'), (3, 'plum', 'none')");
  f.exec("CREATE INDEX fo ON \"order\" USING fts (\"my col\", \"select\")");
  const std::string query =
      "SELECT id FROM \"order\" WHERE fts_match(\"my col\", \"select\", 'apple') ORDER BY id";
  // Row 1 matches through "my col" and row 2 through "select", so both quoted columns must be
  // indexed and searched; row 3 has the word in neither.
  EXPECT_EQ(f.rows(query), "1\n2");
  // Closing drops the connection and database, so the second query depends on the index definition
  // as read back from the file.
  f.reopen();
  EXPECT_EQ(f.rows(query), "1\n2");
}

}  // namespace
}  // namespace quarn_test
