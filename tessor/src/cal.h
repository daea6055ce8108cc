#pragma once
// The CAL text of proposals: builders for the ADD and SUPERSEDE lines the
// analyzers propose, and the two recognisers the engine reads them back with.
// The builders escape nothing beyond JSON's own: types and hashes go in as
// they are, field maps as compact JSON.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessor/src/json_value.h"

namespace tessor::cal {

// "ADD {type} {fields}"
std::string add(std::string_view grain_type, const JsonMap& fields);
// "SUPERSEDE {old} WITH {type} {fields}"
std::string supersede(std::string_view old_hash, std::string_view grain_type, const JsonMap& fields);
// The statements joined by line feeds (none after the last).
std::string batch(std::span<const std::string> statements);

// True when a line (CRLF or LF ended) begins, after White_Space, with the six
// letters "forget" in any ASCII case.
bool contains_forget(std::string_view proposal);

struct OwnSupersede {
  std::string old_hash;
  std::string grain_type;
  JsonMap fields;
};
// Reads back a statement of exactly the form supersede() writes.
std::optional<OwnSupersede> parse_own_supersede(std::string_view statement);

}  // namespace tessor::cal
