#include "quarn_core/sequence.h"

#include <fmt/format.h>

#include "quarn_parser/src/ast/debug_quote.h"

namespace quarn_core::schema {

Result<Sequence> Sequence::new_(std::string name, std::optional<int64_t> start, std::optional<int64_t> increment,
                                std::optional<int64_t> min_value, std::optional<int64_t> max_value, bool cycle) {
  Sequence s;
  s.name = std::move(name);
  s.cycle = cycle;
  s.increment = increment.value_or(1);
  if (s.increment == 0) return Err(TolveError::parse("INCREMENT must not be zero"));
  const bool ascending = s.increment > 0;
  s.min_value = min_value.value_or(ascending ? 1 : INT64_MIN);
  s.max_value = max_value.value_or(ascending ? INT64_MAX : -1);
  if (s.min_value >= s.max_value) {
    return Err(TolveError::parse(fmt::format("MINVALUE ({}) must be less than MAXVALUE ({})", s.min_value, s.max_value)));
  }
  s.start = start.value_or(ascending ? s.min_value : s.max_value);
  if (s.start < s.min_value) {
    return Err(TolveError::parse(fmt::format("START value ({}) cannot be less than MINVALUE ({})", s.start, s.min_value)));
  }
  if (s.start > s.max_value) {
    return Err(
        TolveError::parse(fmt::format("START value ({}) cannot be greater than MAXVALUE ({})", s.start, s.max_value)));
  }
  return s;
}

std::string Sequence::debug() const {
  return fmt::format("Sequence {{ name: {}, start: {}, increment: {}, min_value: {}, max_value: {}, cycle: {} }}",
                     quarn_parser::ast::debug_quote(name), start, increment, min_value, max_value, cycle);
}

}  // namespace quarn_core::schema
