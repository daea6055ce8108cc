#pragma once
// key("subject") is the compact key "s", found at compile time: a writer names
// its fields by full name, and a name missing from the field map does not
// compile.
#include <string_view>

#include "orrindb-core/field_map.h"

namespace orrindb_core {

consteval std::string_view key(std::string_view full) {
  if (!FIELD_MAP.contains(full)) throw "not a field of the field map";
  return compact_field(full);
}

}  // namespace orrindb_core
