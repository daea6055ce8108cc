#pragma once
// The bind parameters of a statement as the compiler registered them:
// ? and ?NNN are positional (indexed), :name, @name and $name are named;
// each carries the number the parser gave it. A number keeps the first name
// it received and a name keeps the first number. A positional parameter is
// only its number's bit: a multi-row insert has hundreds, and an entry
// with an empty name took 40 bytes each for the life of the statement.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarn_core {

struct Parameter {
  std::string name;  // empty for a positional parameter
  size_t index = 0;  // from 1
  bool named() const { return !name.empty(); }
  // Indexed(3) or Named(":a", 1).
  std::string debug() const;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct Parameters {
  size_t next_index = 1;
  std::vector<Parameter> list;  // the named ones, in order of first appearance

  Parameters() = default;
  Parameters(const Parameters& o);
  Parameters& operator=(const Parameters& o);
  Parameters(Parameters&&) noexcept = default;
  Parameters& operator=(Parameters&&) noexcept = default;

  // Records a positional parameter; returns n.
  size_t push_index(size_t n);
  // Records a named parameter at n. A number named before keeps its first
  // name; a number seen positionally before is named from then on.
  size_t push_named(size_t n, const std::string& name);
  // The number of parameters a caller may bind (the highest number).
  size_t count() const { return next_index - 1; }
  // The name of n: its own name, "?n" for a positional parameter, none for
  // a number that never appeared.
  std::optional<std::string> name(size_t n) const;
  // Whether n appeared and has no name.
  bool is_indexed(size_t n) const { return present(n) && !(names_ && names_->index_to_name.contains(n)); }
  // Whether n appeared, named or not.
  bool present(size_t n) const {
    if (n < 64) return (present_low_ >> n) & 1;
    const size_t i = n / 64 - 1;
    return i < present_high_.size() && (present_high_[i] >> (n % 64)) & 1;
  }
  // The number a name was given, compared byte for byte.
  std::optional<size_t> index_of(const std::string& name) const;
  std::string debug() const;

 private:
  // Marks n as having appeared.
  void mark_present(size_t n);

  // The lookups of the named ones, made with the first: a program of
  // numbered parameters alone (nearly every one the store prepares) held
  // both maps' empty heads, 104 bytes.
  struct Names {
    std::unordered_map<std::string, size_t> name_to_index;
    std::map<size_t, std::string> index_to_name;
  };
  std::unique_ptr<Names> names_;

  // The numbers that appeared, as bits: a statement's parameters nearly
  // always fit the first word, where a set took an allocation for each.
  uint64_t present_low_ = 0;
  std::vector<uint64_t> present_high_;  // from 64 on
};

}  // namespace quarn_core
