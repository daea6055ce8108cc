/*
 * Turns script text into records in a single forward pass. The text is cut into lines first, then
 * Reader walks them with one index: it skips to the next record, gathers its conditions, and reads
 * the body according to the first word. A block ends at a blank line, and a record that cannot be
 * read is skipped up to there, so one bad record does not disturb the next. Lines and tokens are
 * views into the text, which must live until reading ends; records hold copies.
 */
#include "tests/sqllogictest/runner/script.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace slt {
namespace {

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, while an empty line in the middle
// is kept because it ends a block.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // One carriage return is dropped, so that blank lines and `----` are recognised in CRLF files
    // too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The whole string must be a number: "12x", an empty string, a sign or a value beyond 64 bits is
// refused.
bool parse_u64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "<n> values hashing to <32 hex digits>"
std::optional<HashedResult> parse_hash_line(std::string_view line) {
  // nullopt means the line is an ordinary value, not an error. A one-value result is therefore
  // tried here first and kept as it is when it does not fit the pattern.
  auto t = tokens(line);
  if (t.size() != 5 || t[1] != "values" || t[2] != "hashing" || t[3] != "to") return std::nullopt;
  HashedResult h;
  if (!parse_u64(t[0], h.count) || t[4].size() != 32) return std::nullopt;
  for (char c : t[4]) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    // Folded to lower case because the digest is later compared as a string.
    h.md5.push_back(c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c);
  }
  return h;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : lines_(split_lines(text)) {}

  Script read() {
    Script s;
    while (next_record_start()) s.records.push_back(record());
    return s;
  }

 private:
  // Skips blank and comment lines; false at the end.
  bool next_record_start() {
    while (i_ < lines_.size() && (is_blank(lines_[i_]) || lines_[i_].front() == '#')) ++i_;
    return i_ < lines_.size();
  }

  bool at_block_end() const { return i_ >= lines_.size() || is_blank(lines_[i_]); }

  void skip_block() {
    while (!at_block_end()) ++i_;
  }

  // Lines up to a blank line (or `----` when `stop_at_dashes`), joined by
  // newlines.
  std::string sql_block(bool stop_at_dashes) {
    // Nothing is taken out of the block, so a `#` line inside it stays part of the SQL. The ending
    // line is not consumed, which lets the caller see whether it was `----`.
    std::string sql;
    while (!at_block_end() && !(stop_at_dashes && lines_[i_] == "----")) {
      if (!sql.empty()) sql += '\n';
      sql += lines_[i_++];
    }
    return sql;
  }

  // Takes the record by value and gives it back with its line and conditions intact, so a bad
  // record can still be skipped on a database it does not apply to.
  Record invalid(Record r, std::string why) {
    r.kind = RecordKind::Invalid;
    r.error = std::move(why);
    skip_block();
    return r;
  }

  Record record() {
    Record r;
    while (i_ < lines_.size()) {
      auto t = tokens(lines_[i_]);
      if (t.empty()) break;
      if (t[0].front() == '#') {  // a comment among the conditions
        ++i_;
        continue;
      }
      // The first word that is no condition is taken as the head of the record.
      if (t[0] != "skipif" && t[0] != "onlyif") break;
      if (t.size() < 2) {
        r.line = int(i_ + 1);
        return invalid(std::move(r), "condition without a database name");
      }
      r.conditions.push_back({t[0] == "onlyif", std::string(t[1])});
      ++i_;
    }
    r.line = int(i_ + 1);
    if (at_block_end()) return invalid(std::move(r), "conditions without a record");
    // There is at least one token: the line is not blank, and is_blank and tokens treat the same
    // characters as white space.
    auto t = tokens(lines_[i_++]);
    const std::string_view head = t[0];
    if (head == "statement") {
      if (t.size() < 2 || (t[1] != "ok" && t[1] != "error"))
        return invalid(std::move(r), "statement record neither ok nor error");
      r.kind = RecordKind::Statement;
      r.expect_error = t[1] == "error";
      r.sql = sql_block(false);
      if (r.sql.empty()) return invalid(std::move(r), "statement without SQL");
      return r;
    }
    if (head == "query") {
      if (t.size() < 2) return invalid(std::move(r), "query without column types");
      r.types = std::string(t[1]);
      for (char c : r.types)
        if (c != 'I' && c != 'R' && c != 'T')
          return invalid(std::move(r), "unknown column type '" + std::string(1, c) + "'");
      // Sort mode and label are optional but go by position, so a label cannot be given without a
      // sort mode.
      if (t.size() >= 3) {
        if (t[2] == "nosort") r.sort = SortMode::NoSort;
        else if (t[2] == "rowsort") r.sort = SortMode::RowSort;
        else if (t[2] == "valuesort") r.sort = SortMode::ValueSort;
        else return invalid(std::move(r), "unknown sort mode '" + std::string(t[2]) + "'");
      }
      if (t.size() >= 4) r.label = std::string(t[3]);
      r.kind = RecordKind::Query;
      r.sql = sql_block(true);
      if (r.sql.empty()) return invalid(std::move(r), "query without SQL");
      // If the SQL ended at a blank line instead, `has_results` stays false. That differs from
      // `----` with nothing after it, which expects an empty result.
      if (i_ < lines_.size() && lines_[i_] == "----") {
        ++i_;
        r.has_results = true;
        while (!at_block_end()) r.expected.emplace_back(lines_[i_++]);
        // Only a lone line can be a digest. `expected` is emptied then, so that one form of the
        // result is set and not both.
        if (r.expected.size() == 1) {
          r.expected_hash = parse_hash_line(r.expected[0]);
          if (r.expected_hash) r.expected.clear();
        }
      }
      return r;
    }
    if (head == "hash-threshold") {
      if (t.size() < 2 || !parse_u64(t[1], r.threshold))
        return invalid(std::move(r), "hash-threshold without a number");
      r.kind = RecordKind::HashThreshold;
      skip_block();
      return r;
    }
    if (head == "halt") {
      r.kind = RecordKind::Halt;
      skip_block();
      return r;
    }
    return invalid(std::move(r), "unknown record '" + std::string(head) + "'");
  }

  std::vector<std::string_view> lines_;
  size_t i_ = 0;
};

}  // namespace

// A condition holds when `only` equals whether the name matches. `skipif x` on x compares false
// with true and excludes the record; `onlyif x` on x compares true with true and lets it run. All
// conditions must hold, and none at all means yes.
bool Record::applies_to(std::string_view db) const {
  for (const auto& c : conditions)
    if (c.only != (c.db == db)) return false;
  return true;
}

Script parse_script(std::string_view text) { return Reader(text).read(); }

std::optional<std::string> read_file(const std::string& path) {
  // Binary mode leaves line ends untouched; split_lines deals with them.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

}  // namespace slt
