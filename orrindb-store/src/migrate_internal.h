#pragma once
// What the importers share beyond the report and the import fact: reading
// members of export objects and walking JSON Lines payloads.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/migrate.h"

namespace orrindb_store::migrate {

// Exports nest far less than this; deeper input is refused before any
// importer walks it, so that no value it stores is too deep to encode (the
// grain encoding's own limit is higher) and no recursive walk of it can
// exhaust the stack.
inline constexpr size_t kMaxImportDepth = 200;

// The JSON value of `text`, or the reader's description of why it is none.
struct ParsedJson {
  std::optional<Json> value;
  std::string error;
};
ParsedJson read_json(std::string_view text);

// The member `name` of `obj` when `obj` is an object holding a string
// there; null otherwise.
inline const std::string* string_field(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The first of `names` whose member is a string.
template <class... Names>
const std::string* first_string(const Json& obj, Names... names) {
  const std::string* found = nullptr;
  ((found = found ? found : string_field(obj, names)), ...);
  return found;
}

// The member `name` of `obj` when `obj` is an object holding it; null
// otherwise.
inline const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The import timestamp rule applied to a member, none when it is missing.
inline std::optional<int64_t> member_time(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  return v ? import_timestamp(*v) : std::nullopt;
}

inline bool is_blank(std::string_view text) { return orrindb_core::trim_white_space(text).empty(); }

// Calls `each(number, line)` for every line of `payload` that is not blank,
// trimmed of white space. A line ends at "\n", with a "\r" before it
// belonging to the break; lines are numbered from 1, blank ones included.
// Stops at the first error `each` returns.
template <class F>
Result<void> for_each_line(std::string_view payload, F&& each) {
  size_t number = 0;
  while (!payload.empty()) {
    const size_t nl = payload.find('\n');
    std::string_view line = payload.substr(0, nl);
    payload = nl == std::string_view::npos ? std::string_view() : payload.substr(nl + 1);
    ++number;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = orrindb_core::trim_white_space(line);
    if (line.empty()) continue;
    STORE_TRY_VOID(each(number, line));
  }
  return {};
}

}  // namespace orrindb_store::migrate
