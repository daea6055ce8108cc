#pragma once
// Loads a catalog from a database file the way opening a database does:
// scan the sqlite_schema B-tree, hand each row to handle_schema_row, then
// build the indexes. Files are made with the sqlite3 command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/schema.h"
#include "sqlite_oracle.h"
#include "storage/btree_test_harness.h"

namespace quarn_test {

struct SchemaRow {
  std::string type, name, tbl_name;
  int64_t root_page = 0;
  std::optional<std::string> sql;
};

// The rows of sqlite_schema as stored, in B-tree order; values of the wrong
// kind read as empty texts and 0.
inline Result<std::vector<SchemaRow>> read_schema_rows(const std::string& path, bool delayed_reads = false) {
  auto db = QTRY(open_db(path, delayed_reads));
  auto cursor = QTRY(storage::BTreeCursor::new_(db.pager, 1));
  std::vector<SchemaRow> rows;
  QTRY(block(*db.io, [&] { return cursor->rewind(); }));
  while (cursor->has_record()) {
    auto rec = QTRY(block(*db.io, [&] { return cursor->record(); }));
    auto values = QTRY(rec.value()->get_values());
    SchemaRow r;
    auto text = [&](size_t i) { return i < values.size() && values[i].is_text() ? std::string(values[i].as_text()) : ""; };
    r.type = text(0);
    r.name = text(1);
    r.tbl_name = text(2);
    if (values.size() > 3 && values[3].is_integer()) r.root_page = values[3].as_integer();
    if (values.size() > 4 && values[4].is_text()) r.sql = std::string(values[4].as_text());
    rows.push_back(std::move(r));
    QTRY(block(*db.io, [&] { return cursor->next(); }));
  }
  return rows;
}

// A catalog built from rows, as the open path builds it.
inline Result<quarn_core::schema::Schema> load_schema(const std::vector<SchemaRow>& rows,
                                                      const quarn_core::ext::SymbolTable& syms = {},
                                                      bool generated_columns = true) {
  auto s = QTRY(quarn_core::schema::Schema::with_options(false));
  s.generated_columns_enabled = generated_columns;
  quarn_core::schema::SchemaLoadState state;
  for (const auto& r : rows) {
    std::optional<std::string_view> sql;
    if (r.sql) sql = *r.sql;
    QTRY_VOID(s.handle_schema_row(r.type, r.name, r.tbl_name, r.root_page, sql, syms, state, {}));
  }
  QTRY_VOID(s.populate_indices(syms, state, false));
  QTRY_VOID(s.populate_materialized_views(state));
  return s;
}

// A fresh database file made by the sqlite3 command from `sql`.
inline std::string make_db(const std::string& name, const std::string& sql) {
  std::string path = temp_db_path(name);
  std::remove(path.c_str());
  std::string out = sqlite3_output(sql, path);
  EXPECT_EQ(out, "") << sql;
  return path;
}

}  // namespace quarn_test
