#pragma once
// A sequence descriptor: a named 64-bit counter's start, step, bounds and
// cycling. Immutable once built; a changed sequence is a new record.
#include <cstdint>
#include <optional>
#include <string>

#include "quarn_core/result.h"

namespace quarn_core::schema {

struct Sequence {
  std::string name;
  int64_t start = 1;
  int64_t increment = 1;  // never 0; negative for a descending sequence
  int64_t min_value = 1;
  int64_t max_value = INT64_MAX;  // always above min_value
  bool cycle = false;

  // Fills in the defaults (ascending 1 to 2^63-1 from the minimum,
  // descending -2^63 to -1 from the maximum) and checks the bounds.
  static Result<Sequence> new_(std::string name, std::optional<int64_t> start, std::optional<int64_t> increment,
                               std::optional<int64_t> min_value, std::optional<int64_t> max_value, bool cycle);

  bool operator==(const Sequence&) const = default;
  std::string debug() const;
};

// The prefix of a sequence's backing table name.
inline constexpr std::string_view kSequenceTablePrefix = "__quarn_internal_seq_";

}  // namespace quarn_core::schema
