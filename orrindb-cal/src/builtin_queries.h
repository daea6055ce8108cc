#pragma once
// The eighteen saved queries every registry starts with, in registration
// order. Their bodies are CAL text with $parameters.
#include <array>
#include <string_view>
#include <vector>

namespace orrindb_cal {

struct BuiltinQuery {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> params;
  std::string_view body;
};

const std::array<BuiltinQuery, 18>& builtin_queries();

}  // namespace orrindb_cal
