// The facade's user templates: the registry loaded from the "tpl:" rows of
// the meta table on first use, and the operations that change it, each
// writing at most one row while it still holds the template lock.
#include <fmt/format.h>

#include <algorithm>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-cal/src/persisted_records.h"
#include "orrindb-store/src/store.h"

namespace orrindb_cal {

using orrindb_core::Err;
using orrindb_core::OrrinDbError;
using orrindb_store::OrrinDB;

namespace {

constexpr std::string_view kTemplateKeyPrefix = "tpl:";

std::string template_key(std::string_view name) { return fmt::format("{}{}", kTemplateKeyPrefix, name); }

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<PersistedTemplate> persisted_form(const TemplateRegistry& registry, std::string_view name) {
  const TemplateEntry* e = registry.get(name);
  if (!e || e->builtin) return std::nullopt;
  return PersistedTemplate{.source = e->template_.source,
                           .description = e->description,
                           .parent = e->parent,
                           .grain_types = e->grain_types,
                           .last_run_at = e->last_run_at,
                           .updated_at = e->updated_at};
}

// The record's times and grain types onto the entry just registered; a
// missing updated time keeps the registration's.
void apply_record(TemplateRegistry& registry, std::string_view name, const PersistedTemplate& t) {
  if (TemplateEntry* e = registry.find(name)) {
    e->last_run_at = t.last_run_at;
    if (t.updated_at) e->updated_at = t.updated_at;
  }
  registry.set_grain_types(name, t.grain_types);
}

// Puts a template back as it was before a failed write, with the parent it
// named then even if that parent has gone since.
void put_back(TemplateRegistry& registry, std::string_view name, const PersistedTemplate& t) {
  if (registry.restore(name, t.source, t.description, view(t.parent))) apply_record(registry, name, t);
}

bool parent_missing_or_nested(const CalError& e) {
  return e.kind() == CalError::Kind::UnknownParentTemplate || e.kind() == CalError::Kind::InheritanceTooDeep;
}

}  // namespace

TemplateRegistry& OrrinDbFacade::loaded_templates() const {
  if (templates_) return *templates_;
  TemplateRegistry registry;
  auto rows = store_.run("load templates", [](OrrinDB& s) { return s.meta_scan(kTemplateKeyPrefix); });
  if (!rows) note_meta_warning("templates", rows.error());
  else load_template_rows(registry, *rows);
  templates_.emplace(std::move(registry));
  return *templates_;
}

void OrrinDbFacade::load_template_rows(TemplateRegistry& registry,
                                       std::vector<std::pair<std::string, std::string>>& rows) const {
  std::vector<std::pair<std::string, PersistedTemplate>> records;
  records.reserve(rows.size());
  for (auto& [name, json] : rows) {
    auto record = read_persisted_template(json);
    if (!record) note_meta_warning("template", name, record.error());
    else records.emplace_back(std::move(name), std::move(*record));
  }
  // Parents before their children, whatever order the scan gave: a child
  // is registered only once the parent it names is.
  std::stable_partition(records.begin(), records.end(), [](const auto& r) { return !r.second.parent; });
  for (const auto& [name, t] : records) {
    auto registered = registry.register_template(name, t.source, t.description, view(t.parent));
    // A child whose parent was dropped, or redefined with a parent of its
    // own, after the child was defined stayed in place in that process;
    // it loads the same way, naming the parent still.
    if (!registered && parent_missing_or_nested(registered.error()))
      registered = registry.restore(name, t.source, t.description, view(t.parent));
    if (!registered) {
      note_meta_warning(name, registered.error());
      continue;
    }
    apply_record(registry, name, t);
  }
}

std::optional<PersistedTemplate> OrrinDbFacade::snapshot_template(std::string_view name) const {
  return no_throw_or(std::optional<PersistedTemplate>{}, [&] {
    std::lock_guard<std::mutex> lock(templates_mutex_);
    return persisted_form(loaded_templates(), name);
  });
}

Result<void> OrrinDbFacade::define_template(std::string_view name, std::string_view source,
                                            std::optional<std::string_view> description,
                                            std::optional<std::string_view> parent,
                                            std::span<const std::string> grain_types) const {
  return no_throw("define_template", [&]() -> Result<void> {
    std::lock_guard<std::mutex> lock(templates_mutex_);
    TemplateRegistry& registry = loaded_templates();
    const std::optional<PersistedTemplate> previous = persisted_form(registry, name);
    if (auto registered = registry.register_template(name, source, description.value_or(""), parent); !registered)
      return Err(OrrinDbError::validation(registered.error().to_string()));
    registry.set_grain_types(name, std::vector<std::string>(grain_types.begin(), grain_types.end()));
    auto written = no_throw("define_template", [&]() -> Result<void> {
      const std::string json = write_persisted_template(*persisted_form(registry, name));
      const std::string key = template_key(name);
      return store_.run("define_template", [&](OrrinDB& s) { return s.meta_put(key, json); });
    });
    if (!written) {
      (void)registry.remove(name);
      if (previous) put_back(registry, name, *previous);
    }
    return written;
  });
}

Result<void> OrrinDbFacade::drop_template(std::string_view name) const {
  return no_throw("drop_template", [&]() -> Result<void> {
    std::lock_guard<std::mutex> lock(templates_mutex_);
    TemplateRegistry& registry = loaded_templates();
    const std::optional<PersistedTemplate> previous = persisted_form(registry, name);
    // Templates that name this one as their parent stay, naming it still.
    if (auto removed = registry.remove(name); !removed)
      return Err(OrrinDbError::validation(removed.error().to_string()));
    auto deleted = no_throw("drop_template", [&]() -> Result<void> {
      const std::string key = template_key(name);
      return store_.run("drop_template", [&](OrrinDB& s) { return s.meta_delete(key); });
    });
    if (!deleted && previous) put_back(registry, name, *previous);
    return deleted;
  });
}

std::vector<TemplateListEntry> OrrinDbFacade::list_templates() const {
  return no_throw_or(std::vector<TemplateListEntry>{}, [&] {
    std::lock_guard<std::mutex> lock(templates_mutex_);
    return loaded_templates().list();
  });
}

std::optional<TemplateListEntry> OrrinDbFacade::get_template(std::string_view name) const {
  return no_throw_or(std::optional<TemplateListEntry>{}, [&] {
    std::lock_guard<std::mutex> lock(templates_mutex_);
    return loaded_templates().list_entry(name);
  });
}

void OrrinDbFacade::record_template_run(std::string_view name) const {
  // A lost run time must never fail the rendering that reports it.
  (void)no_throw("record_template_run", [&]() -> Result<void> {
    std::lock_guard<std::mutex> lock(templates_mutex_);
    TemplateRegistry& registry = loaded_templates();
    TemplateEntry* e = registry.find(name);
    if (!e) return {};
    const std::optional<uint64_t> before = e->last_run_at;
    e->last_run_at = wall_clock_seconds();
    // Presets are stamped in memory only; a second run within the same
    // second writes nothing.
    if (e->builtin || e->last_run_at == before) return {};
    const std::string json = write_persisted_template(*persisted_form(registry, name));
    const std::string key = template_key(name);
    return store_.run("record_template_run", [&](OrrinDB& s) { return s.meta_put(key, json); });
  });
}

}  // namespace orrindb_cal
