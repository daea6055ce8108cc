#pragma once
// The bind parameters of a statement as the compiler registered them:
// ?NNN and ? are unnamed, :name, @name and $name are named; each has the
// index the parser gave it.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarn_core {

struct Parameter {
  std::string name;  // empty for an unnamed parameter
  size_t index = 0;  // from 1
  bool named() const { return !name.empty(); }
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct Parameters {
  std::vector<Parameter> list;
  size_t next_index = 1;
  std::set<size_t> present;
  std::unordered_map<std::string, size_t> name_to_index;
  std::map<size_t, std::string> index_to_name;

  // An unnamed entry for the index unless one is there already.
  void push_index(size_t index);
  // The number of parameters a caller may bind (the highest index).
  size_t count() const { return next_index - 1; }
  // The name given to an index, or "" when it has none.
  std::string name_of(size_t index) const;
  // The index bound to a name, or 0.
  size_t index_of(const std::string& name) const;
};

}  // namespace quarn_core
