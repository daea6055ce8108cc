#include "orrindb-py/src/open_memory.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace orrindb_py {

std::optional<TelemetryMode> parse_telemetry_word(std::string_view word) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!word.empty() && blank(word.front())) word.remove_prefix(1);
  while (!word.empty() && blank(word.back())) word.remove_suffix(1);
  std::string w(word);
  std::transform(w.begin(), w.end(), w.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (w.empty() || w == "off" || w == "none") return TelemetryMode::Off;
  if (w == "on" || w == "agg" || w == "aggregate") return TelemetryMode::Aggregate;
  if (w == "full") return TelemetryMode::Full;
  return std::nullopt;
}

orrindb_core::Result<std::unique_ptr<Store>> open_memory(const OpenRequest&) {
  return orrindb_core::Err(orrindb_core::OrrinDbError::storage("the memory store cannot open files yet"));
}

}  // namespace orrindb_py
