#pragma once
// sqlite3's integrity check of a closed file whose index methods keep
// B-trees of their own. sqlite3 cannot parse "CREATE INDEX … USING m (…)":
// with writable_schema on it skips such a row, so the B-tree of a backing
// index would count as pages "never used" and nothing in it would be
// checked. On a copy of the file, every backing index is declared as the
// WITHOUT ROWID table its entries already are (key = the index's columns,
// no rowid), and the rows of the methods themselves (root page 0) go; then
// sqlite3 checks every page, key order and record of those B-trees like any
// other, without writable_schema.
#include <filesystem>
#include <string>

#include "tests/quarn_core/sqlite_oracle.h"

namespace quarn_test {

inline std::string method_storage_integrity(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string copy = path + ".integrity";
  for (const char* suffix : {"", "-wal"}) {
    fs::remove(copy + suffix);
    if (fs::exists(path + suffix)) fs::copy_file(path + suffix, copy + suffix);
  }
  constexpr std::string_view kUsing = " USING backing_btree (";
  std::string script = "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE type = 'index' AND rootpage = 0;";
  // name, then sql, on lines of their own; the definitions are one line.
  const auto lines = sqlite3_lines(
      "PRAGMA writable_schema = ON; SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND instr(sql, "
      "' USING backing_btree (') > 0;",
      copy);
  for (const std::string& line : lines) {
    const size_t bar = line.find('|');
    const size_t at = line.find(kUsing);
    if (bar == std::string::npos || at == std::string::npos || !line.ends_with(")")) return "unexpected row: " + line;
    const std::string name = line.substr(0, bar);
    const size_t open = at + kUsing.size();
    const std::string columns = line.substr(open, line.size() - 1 - open);
    std::string quoted;
    for (char c : name) quoted += c == '"' ? "\"\"" : std::string(1, c);
    std::string sql = "CREATE TABLE \"" + quoted + "\"(" + columns + ", PRIMARY KEY (" + columns + ")) WITHOUT ROWID";
    std::string literal;
    for (char c : sql) literal += c == '\'' ? "''" : std::string(1, c);
    std::string name_literal;
    for (char c : name) name_literal += c == '\'' ? "''" : std::string(1, c);
    script += "UPDATE sqlite_schema SET type = 'table', tbl_name = name, sql = '" + literal + "' WHERE name = '" +
              name_literal + "';";
  }
  const std::string rewrite = sqlite3_output(script, copy);
  if (!rewrite.empty()) return rewrite;
  std::string out = sqlite3_output("PRAGMA integrity_check;", copy);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy + suffix);
  return out;
}

}  // namespace quarn_test
