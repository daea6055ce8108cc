/*
 * Writes CAL statements as text and reads back the little that callers need from them. The writers
 * put a JSON object after the keywords, and batch joins finished statements one per line. The two
 * readers are independent: one scans a whole proposal line by line for a leading word, the other
 * takes apart a single statement in the form supersede writes.
 */
#include "tessor/src/cal.h"

#include "tessor/src/json_node.h"
#include "tessor/src/json_write.h"
#include "tessor/src/unicode_text.h"

namespace tessor::cal {

std::string add(std::string_view grain_type, const JsonMap& fields) {
  std::string out = "ADD ";
  out += grain_type;
  out.push_back(' ');
  write_json_object(out, fields);
  return out;
}

std::string supersede(std::string_view old_hash, std::string_view grain_type, const JsonMap& fields) {
  std::string out = "SUPERSEDE ";
  out += old_hash;
  out += " WITH ";
  out += grain_type;
  out.push_back(' ');
  write_json_object(out, fields);
  return out;
}

// Newlines go only between statements, so one statement comes back unchanged and an empty span
// gives empty text.
std::string batch(std::span<const std::string> statements) {
  std::string out;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (i) out.push_back('\n');
    out += statements[i];
  }
  return out;
}

// Looks only at the start of each line and ignores ASCII case, so "  Forget x" matches but the
// word inside a JSON value on an ADD line does not. It compares six bytes without a word boundary,
// so "forgetting" matches too.
bool contains_forget(std::string_view proposal) {
  size_t start = 0;
  while (start < proposal.size()) {
    size_t nl = proposal.find('\n', start);
    size_t end = nl == std::string_view::npos ? proposal.size() : nl;
    std::string_view line = proposal.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Leading White_Space only.
    size_t i = 0;
    while (i < line.size()) {
      // Advances a copy, so i stays at the first character that is not white space.
      size_t next = i;
      if (!is_white_space(next_scalar(line, next))) break;
      i = next;
    }
    std::string_view rest = line.substr(i);
    if (rest.size() >= 6) {
      static constexpr std::string_view kWord = "forget";
      bool match = true;
      for (size_t k = 0; k < 6 && match; ++k) {
        char c = rest[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        match = c == kWord[k];
      }
      if (match) return true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// Keywords must match in upper case with single spaces, as supersede writes them; any mismatch
// gives none.
std::optional<OwnSupersede> parse_own_supersede(std::string_view statement) {
  std::string_view text = trim_white_space(statement);
  static constexpr std::string_view kHead = "SUPERSEDE ";
  static constexpr std::string_view kWith = " WITH ";
  if (text.size() < kHead.size() || text.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::string_view rest = text.substr(kHead.size());
  // The first match ends the hash, so a later " WITH " inside the JSON does no harm.
  size_t with = rest.find(kWith);
  if (with == std::string_view::npos) return std::nullopt;
  std::string_view old_hash = trim_white_space(rest.substr(0, with));
  std::string_view after = trim_white_space(rest.substr(with + kWith.size()));
  size_t space = after.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view grain_type = after.substr(0, space);
  std::string_view json = trim_white_space(after.substr(space + 1));
  auto node = read_json_text(json);
  if (!node || !node->is_object()) return std::nullopt;
  OwnSupersede out{std::string(old_hash), std::string(grain_type), {}};
  Json value = node_to_json(*node);
  // The is_object check above must come first, as this takes the value as a map.
  out.fields = std::move(value.get_ref<JsonMap&>());
  return out;
}

}  // namespace tessor::cal
