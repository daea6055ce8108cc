#pragma once
// The nine built-in output templates, their sources byte for byte, in the
// order a new registry inserts them.
#include <span>
#include <string_view>

namespace orrindb_cal {

struct PresetTemplate {
  std::string_view name;
  std::string_view description;
  std::string_view source;
  bool sectioned;  // parsed as sections (else as a plain template)
};

std::span<const PresetTemplate> preset_templates();

// Whether the preset writes markup of its own (structured, llm_system_prompt):
// the values it places there are escaped so that they cannot break it.
bool preset_escapes_markup(std::string_view name);

}  // namespace orrindb_cal
