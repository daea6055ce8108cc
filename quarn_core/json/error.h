#pragma once
// Syntax error of the JSON text reader: a message and the byte offset at which
// the reader gave up (absent only for an empty input).
#include <cstddef>
#include <optional>
#include <string>

namespace quarn_core::json {

struct Error {
  std::string message;
  std::optional<size_t> position;
};

}  // namespace quarn_core::json
