/*
 * Keeps a statement's bind parameters as one bit per number seen and, for the named ones, a list
 * and lookups in both directions. push_index and push_named fill this state and raise next_index;
 * name, index_of and debug read it. names_ stays null until the first named parameter, so readers
 * must allow for that.
 */
#include "quarn_core/parameters.h"

#include <fmt/format.h>

#include <utility>

#include "quarn_core/log.h"

namespace quarn_core {

std::string Parameter::debug() const {
  if (named()) return fmt::format("Named(\"{}\", {})", name, index);
  return fmt::format("Indexed({})", index);
}

Parameters::Parameters(const Parameters& o)
    : next_index(o.next_index),
      list(o.list),
      names_(o.names_ ? std::make_unique<Names>(*o.names_) : nullptr),
      present_low_(o.present_low_),
      present_high_(o.present_high_) {}

// The copy is made first and then moved in, so an allocation that throws leaves this object as it
// was.
Parameters& Parameters::operator=(const Parameters& o) {
  if (this != &o) *this = Parameters(o);
  return *this;
}

void Parameters::mark_present(size_t n) {
  uint64_t* w = &present_low_;
  if (n >= 64) {
    // Word 0 of present_high_ holds 64 to 127: n = 70 gives i = 0 and bit 6. The pointer is taken
    // after the resize, which may move the words.
    const size_t i = n / 64 - 1;
    if (present_high_.size() <= i) present_high_.resize(i + 1, 0);
    w = &present_high_[i];
  }
  *w |= uint64_t{1} << (n % 64);
}

size_t Parameters::push_index(size_t n) {
  if (n >= next_index) next_index = n + 1;
  mark_present(n);
  QDEBUG("indexed parameter at {}", n);
  return n;
}

size_t Parameters::push_named(size_t n, const std::string& name) {
  if (n >= next_index) next_index = n + 1;
  if (!names_) names_ = std::make_unique<Names>();
  // The number already has a name, so a different one is only logged: index_of will not find it
  // unless it was registered at another number.
  if (auto it = names_->index_to_name.find(n); it != names_->index_to_name.end()) {
    if (it->second != name) {
      QDEBUG("named parameter alias at {} as {}; keeping existing name {}", n, name, it->second);
    }
    return n;
  }
  // A number seen positionally before has only its bit, which stays.
  mark_present(n);
  QDEBUG("named parameter at {} as {}", n, name);
  // Room for a statement's first few at once rather than growing by one.
  if (list.empty()) list.reserve(4);
  // try_emplace keeps a name's first number. With :a pushed at 1 and then at 3, index_of gives 1,
  // yet name(3) is :a and list holds both.
  names_->name_to_index.try_emplace(name, n);
  names_->index_to_name[n] = name;
  list.push_back(Parameter{name, n});
  return n;
}

std::optional<std::string> Parameters::name(size_t n) const {
  if (names_) {
    if (auto it = names_->index_to_name.find(n); it != names_->index_to_name.end()) return it->second;
  }
  if (present(n)) return fmt::format("?{}", n);
  return std::nullopt;
}

std::optional<size_t> Parameters::index_of(const std::string& name) const {
  if (!names_) return std::nullopt;
  auto it = names_->name_to_index.find(name);
  if (it == names_->name_to_index.end()) return std::nullopt;
  return it->second;
}

std::string Parameters::debug() const {
  std::string out = fmt::format("Parameters {{ next_index: {}, list: [", next_index);
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].debug();
  out += "], present: {";
  bool first = true;
  for (size_t n = 0; n < 64 * (present_high_.size() + 1); ++n) {
    if (present(n)) out += fmt::format("{}{}", std::exchange(first, false) ? "" : ", ", n);
  }
  out += "}, name_to_index: {";
  first = true;
  const Names none;
  const Names& names = names_ ? *names_ : none;
  // Copied into an ordered map because a hash map's order is unspecified and the output should not
  // depend on it.
  for (const auto& [k, v] : std::map<std::string, size_t>(names.name_to_index.begin(), names.name_to_index.end())) {
    out += fmt::format("{}\"{}\": {}", std::exchange(first, false) ? "" : ", ", k, v);
  }
  out += "}, index_to_name: {";
  first = true;
  for (const auto& [k, v] : names.index_to_name) {
    out += fmt::format("{}{}: \"{}\"", std::exchange(first, false) ? "" : ", ", k, v);
  }
  return out + "} }";
}

}  // namespace quarn_core
