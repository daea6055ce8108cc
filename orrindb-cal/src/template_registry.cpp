/*
 * Keeps named templates in one hash map, filled first with the presets and then with user
 * definitions. New definitions and restored records both go through insert_user, which runs its
 * checks, parses, and only then writes to the map, so a refusal changes nothing. Presets take a
 * separate path that skips the name, parent and count checks. The builtin flag set there is what
 * later blocks replacement and removal and keeps presets out of the user limit.
 */
#include "orrindb-cal/src/template_registry.h"

#include <algorithm>
#include <utility>

#include "orrindb-cal/src/template_parser.h"
#include "orrindb-cal/src/template_presets.h"

namespace orrindb_cal {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only ASCII capitals, so "Data" and "DATA" match whatever the locale. The length test comes
// first and keeps the index inside kData.
bool is_data_preset(std::string_view parent) {
  static constexpr std::string_view kData = "data";
  if (parent.size() != kData.size()) return false;
  for (size_t i = 0; i < parent.size(); ++i) {
    const char c = parent[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kData[i]) return false;
  }
  return true;
}

// The values are given by position, and the two times share a type, so swapping them would still
// compile.
TemplateListEntry to_list_entry(const std::string& name, const TemplateEntry& e) {
  return TemplateListEntry{e.last_run_at, e.updated_at,     name,     e.description,
                           e.grain_types, e.template_.source, e.parent, e.builtin};
}

}  // namespace

TemplateRegistry::TemplateRegistry() {
  for (const PresetTemplate& p : preset_templates()) insert_builtin(p.name, p.source, p.description, p.sectioned);
}

void TemplateRegistry::insert_builtin(std::string_view name, std::string_view source, std::string_view description,
                                      bool sectioned) {
  // The flag picks the parser, so a plain preset is never tried as sections.
  auto parsed = sectioned ? parse_template_any(source) : parse_template(source);
  if (!parsed) return;
  // The marking changes the parsed template in place and so must come before it is moved into the
  // entry.
  if (preset_escapes_markup(name)) mark_markup_escaped(*parsed);
  TemplateEntry e;
  e.template_ = std::move(*parsed);
  e.description = std::string(description);
  e.builtin = true;
  templates_.insert_or_assign(std::string(name), std::move(e));
}

bool TemplateRegistry::is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxTemplateNameBytes || !ascii_letter(name.front()) || name.back() == ' ')
    return false;
  for (size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    // The loop starts at 1, so the previous character always exists; the first one has already
    // been tested as a letter.
    if (c == ' ' && name[i - 1] == ' ') return false;
    if (!ascii_letter(c) && !ascii_digit(c) && c != ' ' && c != '_' && c != '-') return false;
  }
  return true;
}

// Counted afresh on each call, so insertion and removal have no counter to keep in step.
uint64_t TemplateRegistry::user_template_count() const {
  return static_cast<uint64_t>(
      std::count_if(templates_.begin(), templates_.end(), [](const auto& kv) { return !kv.second.builtin; }));
}

CalResult<void> TemplateRegistry::register_template(std::string_view name, std::string_view source,
                                                    std::string_view description,
                                                    std::optional<std::string_view> parent, uint64_t now) {
  return insert_user(name, source, description, parent, now, true);
}

CalResult<void> TemplateRegistry::restore(std::string_view name, std::string_view source, std::string_view description,
                                          std::optional<std::string_view> parent, uint64_t now) {
  return insert_user(name, source, description, parent, now, false);
}

CalResult<void> TemplateRegistry::insert_user(std::string_view name, std::string_view source,
                                              std::string_view description, std::optional<std::string_view> parent,
                                              uint64_t now, bool check_parent) {
  if (!is_valid_name(name)) return std::unexpected(CalError::invalid_template_name(std::string(name)));
  const TemplateEntry* existing = get(name);
  if (existing && existing->builtin) return std::unexpected(CalError::builtin_template_immutable(std::string(name)));
  // This check stands outside check_parent, so restored records are held to it too.
  if (parent && is_data_preset(*parent))
    return std::unexpected(CalError::cannot_extend_data_preset(std::string(name)));
  if (parent && check_parent) {
    const TemplateEntry* p = get(*parent);
    if (!p) return std::unexpected(CalError::unknown_parent_template(std::string(name), std::string(*parent)));
    // With B extending A, a new C may extend A but not B, because B already has a parent.
    if (p->parent) return std::unexpected(CalError::inheritance_too_deep(std::string(name)));
  }
  // Only a new name uses up a slot: with 50 user templates stored, redefining one of them still
  // works, while a 51st name is refused.
  if (!existing) {
    const uint64_t count = user_template_count();
    if (count >= kMaxUserTemplates) return std::unexpected(CalError::too_many_templates(count, kMaxUserTemplates));
  }
  auto parsed = parse_template_any(source);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The entry starts empty, so a redefinition also drops the old grain types and last run time;
  // grain types have to be set again afterwards.
  TemplateEntry e;
  e.template_ = std::move(*parsed);
  e.description = std::string(description);
  if (parent) e.parent = std::string(*parent);
  e.updated_at = now;
  templates_.insert_or_assign(std::string(name), std::move(e));
  return {};
}

CalResult<void> TemplateRegistry::remove(std::string_view name) {
  const auto it = templates_.find(std::string(name));
  if (it == templates_.end()) return std::unexpected(CalError::template_not_found(std::string(name)));
  if (it->second.builtin) return std::unexpected(CalError::builtin_template_immutable(std::string(name)));
  templates_.erase(it);
  return {};
}

// The name is copied into a string because the map's default hash does not accept a string_view.
const TemplateEntry* TemplateRegistry::get(std::string_view name) const {
  const auto it = templates_.find(std::string(name));
  return it == templates_.end() ? nullptr : &it->second;
}

TemplateEntry* TemplateRegistry::find(std::string_view name) {
  const auto it = templates_.find(std::string(name));
  return it == templates_.end() ? nullptr : &it->second;
}

std::optional<TemplateListEntry> TemplateRegistry::list_entry(std::string_view name) const {
  const auto it = templates_.find(std::string(name));
  if (it == templates_.end()) return std::nullopt;
  return to_list_entry(it->first, it->second);
}

void TemplateRegistry::set_grain_types(std::string_view name, std::vector<std::string> grain_types) {
  if (TemplateEntry* e = find(name)) e->grain_types = std::move(grain_types);
}

std::vector<TemplateListEntry> TemplateRegistry::list() const {
  std::vector<TemplateListEntry> out;
  out.reserve(templates_.size());
  for (const auto& [name, e] : templates_) out.push_back(to_list_entry(name, e));
  // The map has no useful order of its own, so the sort alone fixes the listing. A missing time
  // counts as 0: times 10, 20 and none come out as 20, 10, none. The presets all tie at 0 and fall
  // back to their names, which are unique as map keys, so the result is the same on every call.
  std::sort(out.begin(), out.end(), [](const TemplateListEntry& a, const TemplateListEntry& b) {
    const uint64_t ta = a.updated_at.value_or(0);
    const uint64_t tb = b.updated_at.value_or(0);
    if (ta != tb) return ta > tb;
    return a.name < b.name;
  });
  return out;
}

}  // namespace orrindb_cal
