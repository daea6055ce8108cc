#pragma once
// One row of a template listing: copies of a registered template's record,
// so a listing outlives later changes to the registry. Times are whole
// seconds since the Unix epoch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orrindb_cal {

struct TemplateListEntry {
  std::optional<uint64_t> last_run_at;
  std::optional<uint64_t> updated_at;  // absent for presets
  std::string name;
  std::string description;
  std::vector<std::string> grain_types;
  std::string source;
  std::optional<std::string> parent;
  bool builtin = false;
  friend bool operator==(const TemplateListEntry&, const TemplateListEntry&) = default;
};

}  // namespace orrindb_cal
