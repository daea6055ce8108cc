/*
 * read_dir finds the .test files below a directory and joins the records that read_file cuts from
 * each one. Within a file, a skip condition is remembered until the next record, which is read to
 * its end either way and then kept or dropped.
 */
#pragma once
// Reads the SQL of the sqllogictest scripts: every statement and query that
// applies to SQLite, with whether it is expected to succeed.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sql_corpus {

struct Record {
  std::string sql;
  bool is_query = false;
  bool expect_error = false;
  std::string where;  // file:line
};

inline std::vector<Record> read_file(const std::filesystem::path& path) {
  std::vector<Record> out;
  std::ifstream in(path);
  std::string line;
  bool skip_next = false;
  int lineno = 0;
  auto next_line = [&]() -> bool {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // some scripts have CRLF line ends
    ++lineno;
    return true;
  };
  while (next_line()) {
    // rfind with position 0 matches only at the start of the line.
    if (line.rfind("skipif sqlite", 0) == 0) skip_next = true;
    if (line.rfind("onlyif ", 0) == 0 && line.rfind("onlyif sqlite", 0) != 0) skip_next = true;
    const bool stmt = line.rfind("statement ", 0) == 0;
    const bool query = line.rfind("query ", 0) == 0;
    if (!stmt && !query) continue;
    Record r;
    r.is_query = query;
    // "statement error" sets this and "statement ok" does not; for queries it stays false.
    r.expect_error = stmt && line.find("error") != std::string::npos;
    r.where = path.filename().string() + ":" + std::to_string(lineno);
    while (next_line()) {
      // Expected results after "----" are passed over by the outer loop.
      if (line.empty() || line == "----") break;
      if (!r.sql.empty()) r.sql += '\n';
      r.sql += line;
    }
    if (!skip_next) out.push_back(std::move(r));
    // A condition covers one record only.
    skip_next = false;
  }
  return out;
}

inline std::vector<Record> read_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".test") files.push_back(e.path());
  // Directory iteration has no specified order; sorting makes the record order repeatable.
  std::sort(files.begin(), files.end());
  std::vector<Record> all;
  for (const auto& f : files) {
    auto recs = read_file(f);
    all.insert(all.end(), std::make_move_iterator(recs.begin()), std::make_move_iterator(recs.end()));
  }
  return all;
}

}  // namespace sql_corpus
