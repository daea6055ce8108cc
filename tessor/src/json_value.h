#pragma once
// The engine's in-memory JSON value. Objects are ordered maps, so members
// iterate (and are written) in ascending byte order of their keys.
#include <nlohmann/json.hpp>

namespace tessor {

using Json = nlohmann::json;
using JsonMap = nlohmann::json::object_t;  // text -> JSON value, by key bytes

}  // namespace tessor
