// Feeds crafted sqlite_schema rows to the catalog loader: every input must
// load or end in an error value, never a crash. Each loaded stored table is
// also written back as CREATE TABLE text, which must read back to the same
// table, and the catalog is copied and its foreign keys resolved.
//
// Input: rows separated by 0x1E, fields (type, name, tbl_name, rootpage,
// sql) by 0x1F; a missing sql field is NULL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/btree_table.h"
#include "quarn_core/create_table.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/foreign_keys.h"
#include "quarn_core/schema.h"

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_core::schema;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto schema = Schema::with_options(false);
  if (!schema) std::abort();
  schema->generated_columns_enabled = true;
  quarn_core::ext::SymbolTable syms;
  SchemaLoadState state;
  bool ok = true;
  for (std::string_view row : split(in, '\x1e')) {
    auto f = split(row, '\x1f');
    if (f.size() < 4) continue;
    int64_t root = std::strtoll(std::string(f[3]).c_str(), nullptr, 10);
    std::optional<std::string_view> sql;
    if (f.size() > 4) sql = f[4];
    if (!schema->handle_schema_row(f[0], f[1], f[2], root, sql, syms, state, {})) {
      ok = false;
      break;
    }
  }
  if (ok) ok = schema->populate_indices(syms, state, false) && schema->populate_materialized_views(state);
  if (!ok) return 0;
  for (const auto& [name, table] : schema->tables) {
    const auto* b = table.btree();
    if (!b) continue;
    (void)schema->resolved_fks_for_child(name);
    (void)schema->resolved_fks_referencing(name);
    auto text = (*b)->to_sql();
    if (!text) continue;
    auto again = BTreeTable::from_sql(*text, (*b)->root_page);
    // Domain rules and custom-type affinities are applied after the text is
    // read, and none are registered here, so the tables must be equal.
    if (!again || !again->same_definition(**b)) std::abort();
  }
  auto copy = schema->try_clone();
  if (!copy) std::abort();
  return 0;
}
