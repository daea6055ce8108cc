#pragma once
// The catalogue of named output templates: the nine built-in presets every
// registry starts with and the user templates of DEFINE TEMPLATE.
//
// Rules: names of 1 to 64 bytes (an ASCII letter, then letters, digits,
// blanks, "_" and "-", no blank at either end or two in a row); presets are
// never replaced or removed; inheritance is one level deep and never from
// "data"; at most 50 user templates. Every refusal is a CalError and leaves
// the registry as it was.
//
// A plain value without a lock: its owner (the store facade) serialises every
// call, lookups included. Entries handed out by get and find are borrowed and
// valid only while the owner keeps the registry unchanged; list gives copies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/template_list_entry.h"
#include "orrindb-cal/src/template_nodes.h"
#include "orrindb-cal/src/wall_clock.h"

namespace orrindb_cal {

inline constexpr size_t kMaxTemplateNameBytes = 64;
inline constexpr uint64_t kMaxUserTemplates = 50;

struct TemplateEntry {
  std::optional<uint64_t> last_run_at;  // seconds since the Unix epoch
  std::optional<uint64_t> updated_at;   // absent for presets
  Template template_;
  std::string description;
  std::vector<std::string> grain_types;
  std::optional<std::string> parent;
  bool builtin = false;
};

class TemplateRegistry {
 public:
  // Exactly the nine presets.
  TemplateRegistry();

  // Checks in order: the name (E115), a preset of that name (E046), the
  // parent (E119 for "data" in any letter case, E047 when unknown, E048 when
  // it has a parent of its own), the count of user templates for a new name
  // (E118), then the parse. A user template of the same name is replaced
  // whole; `now` becomes its updated time.
  CalResult<void> register_template(std::string_view name, std::string_view source, std::string_view description,
                                    std::optional<std::string_view> parent, uint64_t now = wall_clock_seconds());
  // A user template as it was when its record was written (loaded from the
  // memory file, or put back after a failed write): every check of
  // register_template except the parent's presence and depth. A parent
  // dropped or redefined after its child was defined leaves the child in
  // place naming it, so the child's record must load as it stands.
  CalResult<void> restore(std::string_view name, std::string_view source, std::string_view description,
                          std::optional<std::string_view> parent, uint64_t now = wall_clock_seconds());
  // E045 for an unknown name, E046 for a preset. Templates naming it as their
  // parent keep the name.
  CalResult<void> remove(std::string_view name);

  const TemplateEntry* get(std::string_view name) const;
  TemplateEntry* find(std::string_view name);
  // The entry as a listing row, or nothing.
  std::optional<TemplateListEntry> list_entry(std::string_view name) const;

  // Unchecked; nothing for an unknown name.
  void set_grain_types(std::string_view name, std::vector<std::string> grain_types);

  // Newest update first; the presets, which have none, after every user
  // template. Equal times come in name order.
  std::vector<TemplateListEntry> list() const;

  // Whether the name passes the naming rule.
  static bool is_valid_name(std::string_view name);

 private:
  void insert_builtin(std::string_view name, std::string_view source, std::string_view description, bool sectioned);
  uint64_t user_template_count() const;
  CalResult<void> insert_user(std::string_view name, std::string_view source, std::string_view description,
                              std::optional<std::string_view> parent, uint64_t now, bool check_parent);

  std::unordered_map<std::string, TemplateEntry> templates_;
};

}  // namespace orrindb_cal
