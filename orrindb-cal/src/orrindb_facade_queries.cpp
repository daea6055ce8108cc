// The facade's saved queries: the registry loaded from the "qry:" rows of
// the meta table on first use, and the operations that change it, each
// writing at most one row while it still holds the query lock.
#include <fmt/format.h>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-cal/src/persisted_records.h"
#include "orrindb-store/src/store.h"

namespace orrindb_cal {

using orrindb_core::Err;
using orrindb_core::OrrinDbError;
using orrindb_store::OrrinDB;

namespace {

constexpr std::string_view kQueryKeyPrefix = "qry:";

std::string query_key(std::string_view name) { return fmt::format("{}{}", kQueryKeyPrefix, name); }

std::optional<PersistedQuery> persisted_form(const QueryRegistry& registry, std::string_view name) {
  const QueryEntry* e = registry.get(name);
  if (!e) return std::nullopt;
  return PersistedQuery{.body = e->body,
                        .params = e->params,
                        .description = e->description,
                        .last_run_at = e->last_run_at,
                        .updated_at = e->updated_at};
}

// Puts a query back as it was; a refusal cannot happen for an entry the
// registry held a moment ago and is ignored.
void put_back(QueryRegistry& registry, std::string_view name, const PersistedQuery& q) {
  (void)registry.register_full(name, q.body, q.description, q.params, q.last_run_at, q.updated_at);
}

}  // namespace

QueryRegistry& OrrinDbFacade::loaded_queries() const {
  if (queries_) return *queries_;
  QueryRegistry registry;
  auto rows = store_.run("load saved queries", [](OrrinDB& s) { return s.meta_scan(kQueryKeyPrefix); });
  if (!rows) {
    note_meta_warning("saved queries", rows.error());
  } else {
    for (const auto& [name, json] : *rows) {
      auto record = read_persisted_query(json);
      if (!record) {
        note_meta_warning("saved query", name, record.error());
        continue;
      }
      // A row without an updated time counts as updated now.
      if (auto refusal = registry.register_full(name, record->body, record->description, record->params,
                                                record->last_run_at, record->updated_at))
        note_meta_warning(name, std::string_view(*refusal));
    }
  }
  queries_.emplace(std::move(registry));
  return *queries_;
}

std::optional<PersistedQuery> OrrinDbFacade::snapshot_query(std::string_view name) const {
  return no_throw_or(std::optional<PersistedQuery>{}, [&] {
    std::lock_guard<std::mutex> lock(queries_mutex_);
    return persisted_form(loaded_queries(), name);
  });
}

Result<void> OrrinDbFacade::persist_query(std::string_view name, const PersistedQuery& record) const {
  return no_throw("persist_query", [&]() -> Result<void> {
    const std::string json = write_persisted_query(record);
    const std::string key = query_key(name);
    return store_.run("persist_query", [&](OrrinDB& s) { return s.meta_put(key, json); });
  });
}

Result<void> OrrinDbFacade::define_query(std::string_view name, std::string_view body,
                                         std::optional<std::string_view> description,
                                         std::span<const QueryParam> params) const {
  return no_throw("define_query", [&]() -> Result<void> {
    std::lock_guard<std::mutex> lock(queries_mutex_);
    QueryRegistry& registry = loaded_queries();
    const std::optional<PersistedQuery> previous = persisted_form(registry, name);
    if (auto refusal =
            registry.register_full(name, body, description.value_or(""), params, std::nullopt, std::nullopt))
      return Err(OrrinDbError::validation(std::move(*refusal)));
    auto written = no_throw("define_query", [&] { return persist_query(name, *persisted_form(registry, name)); });
    if (!written) {
      (void)registry.remove(name);
      if (previous) put_back(registry, name, *previous);
    }
    return written;
  });
}

Result<void> OrrinDbFacade::drop_query(std::string_view name) const {
  return no_throw("drop_query", [&]() -> Result<void> {
    std::lock_guard<std::mutex> lock(queries_mutex_);
    QueryRegistry& registry = loaded_queries();
    const std::optional<PersistedQuery> previous = persisted_form(registry, name);
    if (auto refusal = registry.remove(name)) return Err(OrrinDbError::validation(std::move(*refusal)));
    auto deleted = no_throw("drop_query", [&]() -> Result<void> {
      const std::string key = query_key(name);
      return store_.run("drop_query", [&](OrrinDB& s) { return s.meta_delete(key); });
    });
    if (!deleted && previous) put_back(registry, name, *previous);
    return deleted;
  });
}

std::vector<QueryListEntry> OrrinDbFacade::list_queries() const {
  return no_throw_or(std::vector<QueryListEntry>{}, [&] {
    std::lock_guard<std::mutex> lock(queries_mutex_);
    return loaded_queries().list();
  });
}

std::optional<QueryEntry> OrrinDbFacade::get_query(std::string_view name) const {
  return no_throw_or(std::optional<QueryEntry>{}, [&]() -> std::optional<QueryEntry> {
    std::lock_guard<std::mutex> lock(queries_mutex_);
    const QueryEntry* e = loaded_queries().get(name);
    if (!e) return std::nullopt;
    return *e;
  });
}

Result<void> OrrinDbFacade::update_query_last_run(std::string_view name) const {
  return no_throw("update_query_last_run", [&]() -> Result<void> {
    const uint64_t now = wall_clock_seconds();
    std::lock_guard<std::mutex> lock(queries_mutex_);
    QueryRegistry& registry = loaded_queries();
    const QueryEntry* e = registry.get(name);
    // Built-ins get no run time, not even in memory; a second run within
    // the same second writes nothing.
    if (!e || e->builtin || e->last_run_at == now) return {};
    const std::optional<uint64_t> previous_run = e->last_run_at;
    PersistedQuery record{.body = e->body,
                          .params = e->params,
                          .description = e->description,
                          .last_run_at = now,
                          .updated_at = e->updated_at};
    // A full registry refuses even this replacement; the run then leaves
    // the query as it was.
    if (registry.register_full(name, record.body, record.description, record.params, record.last_run_at,
                               record.updated_at))
      return {};
    // Memory and row stay alike: a failed write takes the new time back.
    auto written = persist_query(name, record);
    if (!written) {
      record.last_run_at = previous_run;
      put_back(registry, name, record);
    }
    return written;
  });
}

}  // namespace orrindb_cal
