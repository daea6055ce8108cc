#pragma once
// A grain the engine asks the store adapter to write.
#include <string>
#include <string_view>

#include "tessor/src/json_value.h"

namespace tessor {

struct GrainSpec {
  std::string kind;        // "recommendation" or "observation"
  std::string namespace_;  // the engine passes "tessor"
  JsonMap fields;

  // Sets a member, replacing an earlier one of the same name.
  GrainSpec with_field(std::string_view name, Json value) && {
    fields.insert_or_assign(std::string(name), std::move(value));
    return std::move(*this);
  }
  bool operator==(const GrainSpec&) const = default;
};

}  // namespace tessor
