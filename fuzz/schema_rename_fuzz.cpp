// Feeds crafted stored SQL to the rewriters that ALTER TABLE runs over the
// schema table: renaming a table, renaming or redefining a column, and the
// view and trigger rewrites. Stored SQL comes from the file, so every input
// must give new text, no change, or an error value, never a crash; new text
// must parse again.
//
// Input: a selector byte, then SQL text. The catalog the view and trigger
// rewrites consult holds the altered table "t" (a, b, c), a table "u" (a, x)
// and a view "v" whose text is the input itself, so views read views.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarn_core/column_rename.h"
#include "quarn_core/table_rename.h"
#include "quarn_parser/src/ast/stmt.h"

namespace {

using namespace quarn_core;

void must_parse(const std::optional<std::string>& sql) {
  if (sql && !util::parse_statement(*sql)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const std::string sql(reinterpret_cast<const char*>(data) + 1, size - 1);
  const util::RenameCatalogLookup lookup = [&](std::string_view name) -> std::optional<util::RenameCatalogEntry> {
    if (name == "t") return util::RenameCatalogEntry{false, "", {"a", "b", "c"}, true};
    if (name == "u") return util::RenameCatalogEntry{false, "", {"a", "x"}, false};
    if (name == "v") return util::RenameCatalogEntry{true, sql, {}, false};
    return std::nullopt;
  };
  const util::ColumnRename rename{"t", "a", sel & 1 ? "New \"Name\"" : "z"};
  switch (sel % 5) {
    case 0:
      if (auto r = util::rename_table_in_schema_row("t", "t", sql, "t", sel & 8 ? "u\"2" : "w")) must_parse(r->sql);
      break;
    case 1:
      if (auto r = util::alter_column_in_schema_sql(sel & 8 ? "index" : "table", "t", sql, "t", "a", "z INTEGER NOT NULL",
                                                    sel & 16))
        must_parse(*r);
      break;
    case 2:
      if (auto r = util::rewrite_view_sql_for_column_rename(sql, rename, lookup)) must_parse(*r);
      break;
    case 3:
      if (auto r = util::rewrite_trigger_sql_for_column_rename(sql, "tr", rename, lookup)) must_parse(*r);
      break;
    case 4:
      if (auto stmt = util::parse_statement(sql)) {
        if (auto changed = util::rename_table_in_statement(*stmt, "t", "w"); changed && *changed) {
          auto text = util::statement_sql(*stmt);
          if (text) must_parse(*text);
        }
      }
      break;
  }
  return 0;
}
