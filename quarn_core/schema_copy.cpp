// Copy on write of a catalog.
#include <atomic>
#include <new>

#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/view.h"

namespace quarn_core::schema {

Result<Schema> Schema::try_clone() const {
  try {
    Schema s;
    // Tables and indexes are never changed in place once in a catalog: a
    // change (a rename, a new column, a moved root page) puts a changed copy
    // in the entry. So the copy shares them, and a connection's first change
    // costs the maps alone instead of a second set of every table and index.
    // Entries go in one by one, as the load put them, which keeps the order
    // the lists that walk the maps (table_list) show.
    s.tables.reserve(tables.size());
    for (const auto& [name, t] : tables) s.tables.emplace(name, t);
    s.indexes.reserve(indexes.size());
    for (const auto& [name, list] : indexes) s.indexes.emplace(name, list);
    s.materialized_view_names = materialized_view_names;
    s.materialized_view_sql = materialized_view_sql;
    s.materialized_views = materialized_views;
    s.views.reserve(views.size());
    for (const auto& [name, v] : views) s.views.emplace(name, std::make_shared<View>(*v));
    s.triggers.reserve(triggers.size());
    for (const auto& [name, list] : triggers) {
      auto& out = s.triggers[name];
      for (const auto& t : list) out.push_back(std::make_shared<Trigger>(*t));
    }
    s.unparseable_views = unparseable_views;
    s.table_names_by_root_page = table_names_by_root_page;
    s.incompatible_materialized_views = incompatible_materialized_views;
    s.schema_version = schema_version;
    s.analyze_stats = analyze_stats;
    s.materialized_view_dependencies = materialized_view_dependencies;
    s.dropped_root_pages = dropped_root_pages;
    s.type_defs = type_defs;
    s.custom_types_enabled = custom_types_enabled;
    s.engine_tables = engine_tables;
    s.generated_columns_enabled = generated_columns_enabled;
    s.sequences = sequences;
    return s;
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
}

Schema* Schema::try_make_mut(std::shared_ptr<Schema>& holder) {
  // use_count reads the count without ordering; the acquire fence makes the
  // last release by another holder (whose reads of the catalog happened
  // before its decrement) visible before this thread changes the catalog.
  if (holder.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return holder.get();
  }
  auto copy = holder->try_clone();
  if (!copy) return nullptr;
  holder = std::make_shared<Schema>(std::move(*copy));
  return holder.get();
}

}  // namespace quarn_core::schema
