/*
 * Keeps a list of expected failures as a map from file name to line number to reason. load reads
 * the text and hands it to parse, which stops at the first bad line; lookups go through of_file,
 * and to_text writes the map out in the same line format. Blank and comment lines are not stored,
 * so a list that is loaded and written back loses them.
 */
#include "tests/sqllogictest/runner/known_failures.h"

#include <charconv>

#include "tests/sqllogictest/runner/script.h"

namespace slt {

std::expected<KnownFailures, std::string> KnownFailures::parse(std::string_view text) {
  KnownFailures out;
  size_t pos = 0;
  int lineno = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.find_first_of(" \t");
    const std::string_view where = line.substr(0, space);
    // The last colon splits name from number, so a path may hold colons itself: "a:b.test:12"
    // gives "a:b.test" and 12.
    const size_t colon = where.rfind(':');
    // Stays 0 when nothing follows the colon or the number overflows an int, since from_chars then
    // leaves it alone; the test for <= 0 refuses both.
    int record_line = 0;
    const char* num_end = where.data() + where.size();
    if (colon == std::string_view::npos || colon == 0 ||
        std::from_chars(where.data() + colon + 1, num_end, record_line).ptr != num_end || record_line <= 0)
      return std::unexpected("line " + std::to_string(lineno) + ": expected <file>:<line> <reason>");
    std::string_view reason;
    if (space != std::string_view::npos) {
      reason = line.substr(space);
      // With only blanks after the position, the search gives npos, and min cuts that to the whole
      // length, leaving an empty reason.
      reason.remove_prefix(std::min(reason.find_first_not_of(" \t"), reason.size()));
    }
    auto [it, fresh] = out.files_[std::string(where.substr(0, colon))].emplace(record_line, std::string(reason));
    if (!fresh) return std::unexpected("line " + std::to_string(lineno) + ": " + std::string(where) + " listed twice");
  }
  return out;
}

std::expected<KnownFailures, std::string> KnownFailures::load(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected("cannot read " + path);
  auto list = parse(*text);
  if (!list) return std::unexpected(path + ": " + list.error());
  return list;
}

// The result points into files_, so do not keep it across a set_file for the same file.
const std::map<int, std::string>* KnownFailures::of_file(const std::string& file) const {
  auto it = files_.find(file);
  return it == files_.end() ? nullptr : &it->second;
}

const std::string* KnownFailures::find(const std::string& file, int line) const {
  const auto* lines = of_file(file);
  if (!lines) return nullptr;
  auto it = lines->find(line);
  return it == lines->end() ? nullptr : &it->second;
}

void KnownFailures::set_file(const std::string& file, std::map<int, std::string> lines) {
  // Dropping the key makes of_file return null for a file without entries, not an empty map.
  if (lines.empty()) files_.erase(file);
  else files_[file] = std::move(lines);
}

std::string KnownFailures::reason_for(const std::string& file, int line, const std::string& reason) const {
  const std::string* old = find(file, line);
  // An empty `reason` is found in every text, so it keeps the listed one.
  if (old && old->starts_with("dialect difference:") && old->find(reason) != std::string::npos) return *old;
  return reason;
}

size_t KnownFailures::size() const {
  size_t n = 0;
  for (const auto& [file, lines] : files_) n += lines.size();
  return n;
}

std::string KnownFailures::to_text() const {
  std::string out;
  for (const auto& [file, lines] : files_)
    for (const auto& [line, reason] : lines) {
      out += file + ":" + std::to_string(line);
      if (!reason.empty()) out += " " + reason;
      out += '\n';
    }
  return out;
}

}  // namespace slt
