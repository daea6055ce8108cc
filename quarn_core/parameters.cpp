#include "quarn_core/parameters.h"

#include <fmt/format.h>

#include <utility>

#include "quarn_core/log.h"

namespace quarn_core {

std::string Parameter::debug() const {
  if (named()) return fmt::format("Named(\"{}\", {})", name, index);
  return fmt::format("Indexed({})", index);
}

void Parameters::mark_present(size_t n) {
  uint64_t* w = &present_low_;
  if (n >= 64) {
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
  if (auto it = index_to_name.find(n); it != index_to_name.end()) {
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
  name_to_index.try_emplace(name, n);
  index_to_name[n] = name;
  list.push_back(Parameter{name, n});
  return n;
}

std::optional<std::string> Parameters::name(size_t n) const {
  if (auto it = index_to_name.find(n); it != index_to_name.end()) return it->second;
  if (present(n)) return fmt::format("?{}", n);
  return std::nullopt;
}

std::optional<size_t> Parameters::index_of(const std::string& name) const {
  auto it = name_to_index.find(name);
  if (it == name_to_index.end()) return std::nullopt;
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
  for (const auto& [k, v] : std::map<std::string, size_t>(name_to_index.begin(), name_to_index.end())) {
    out += fmt::format("{}\"{}\": {}", std::exchange(first, false) ? "" : ", ", k, v);
  }
  out += "}, index_to_name: {";
  first = true;
  for (const auto& [k, v] : index_to_name) out += fmt::format("{}{}: \"{}\"", std::exchange(first, false) ? "" : ", ", k, v);
  return out + "} }";
}

}  // namespace quarn_core
