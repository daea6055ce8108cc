#pragma once
// A sequence descriptor: a named 64-bit counter's start, step, bounds and
// cycling. Immutable once built; a changed sequence is a new record.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

class Schema;

// The value each sequence last produced on one connection (currval), keyed
// by the ASCII lower case of the name, under a lock of its own.
class SequenceCurrvals {
 public:
  std::optional<int64_t> get(std::string_view name) const;
  void set(std::string_view name, int64_t value);
  void clear(std::string_view name);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, int64_t> values_;
};

// The catalog of a database given its name (main, temp or attached), or the
// error for a name that names none.
using CatalogByDatabase = std::function<Result<std::shared_ptr<const Schema>>(std::string_view)>;

// "x.y.z" is the sequence y.z of database x; no prefix means main. A
// ParseError "sequence \"{}\" does not exist" names what was asked for.
Result<std::shared_ptr<const Sequence>> find_sequence(std::string_view name, const CatalogByDatabase& catalogs);

// The prefix of a sequence's backing table name.
inline constexpr std::string_view kSequenceTablePrefix = "__quarn_internal_seq_";

}  // namespace quarn_core::schema
