#include "orrindb-store/src/telemetry_mode.h"

#include <string>

#include "orrindb-core/unicode_text.h"

namespace orrindb_store::telemetry {

std::optional<TelemetryMode> TelemetryMode::parse(std::string_view word) {
  // Only ASCII letters fold: a look-alike from another script stays itself
  // and matches no word.
  std::string w(orrindb_core::trim_white_space(word));
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (w.empty() || w == "off" || w == "none") return Off;
  if (w == "on" || w == "agg" || w == "aggregate") return Aggregate;
  if (w == "full") return Full;
  return std::nullopt;
}

}  // namespace orrindb_store::telemetry
