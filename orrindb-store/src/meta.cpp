// The meta table as a generic key-value store for other layers (saved
// queries, templates): put, scan by prefix, delete.
#include "orrindb-store/src/meta.h"

#include "orrindb-store/src/store.h"

namespace orrindb_store {

// Turns a key prefix into an escaped LIKE pattern and runs the puts, deletes and prefix scans on
// the meta table. Only the scan needs the pattern: the engine narrows the rows with it, and the
// scan then decides bytewise which ones to return.
std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    // Escaped so that these match themselves: "a_b" becomes "a\_b%", which does not find "axb1".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Result<void> OrrinDB::meta_put(std::string_view key, std::string_view value) {
  STORE_TRY(execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)", std::tuple(key, value)));
  return {};
}

Result<void> OrrinDB::meta_delete(std::string_view key) {
  STORE_TRY(execute("DELETE FROM meta WHERE k = ?1", std::tuple(key)));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> OrrinDB::meta_scan(std::string_view prefix) {
  auto rows = STORE_TRY(
      query_all("SELECT k, v FROM meta WHERE k LIKE ?1 ESCAPE '\\'", std::tuple(like_prefix_pattern(prefix))));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    auto k = STORE_TRY(from_engine(row.get_value(0)));
    auto v = STORE_TRY(from_engine(row.get_value(1)));
    const std::string* key = k.as_text();
    const std::string* value = v.as_text();
    // A scan for "q:" can also get the row "Q:x", dropped here. Rows whose key or value is not
    // text are passed over without an error.
    if (!key || !value || !key->starts_with(prefix)) continue;
    out.emplace_back(key->substr(prefix.size()), *value);
  }
  return out;
}

}  // namespace orrindb_store
