#pragma once
// One result column's type as a database with custom types describes it to
// embedders: the declared (or inferred) type, the custom type it resolves
// to and its array dimensions.
#include <cstdint>
#include <optional>
#include <string>

namespace quarn_core {

struct ColumnTypeInfo {
  std::string declared_type;
  std::optional<std::string> custom_type_name;  // upper case
  uint32_t array_dimensions = 0;                // 0 to 7
  // 0 no custom type, 1 a type over a base type (or a domain), 3 a STRUCT,
  // 4 a UNION.
  uint8_t custom_kind = 0;
  bool operator==(const ColumnTypeInfo&) const = default;
};

}  // namespace quarn_core
