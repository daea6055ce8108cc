// The mem0 importer. Every memory becomes a chain of fact versions under one
// key, subject "mem0/{id}" and relation "mem0_memory": the history is
// replayed memory by memory in time order (an add or update stores the next
// version, a delete forgets every version), then the export adds the current
// text of each memory the history did not cover. A memory an earlier run
// imported is skipped whole, so a re-run stores nothing twice: its first
// version's address is still in the operation log after a delete, and its
// chain is still in the store otherwise.
#include <algorithm>
#include <cctype>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orrindb-store/src/migrate_internal.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store::migrate {
namespace {

using orrindb_core::Fact;
using orrindb_core::Hash;

constexpr std::string_view kSource = "mem0";
constexpr std::string_view kRelation = "mem0_memory";

std::string memory_subject(std::string_view id) { return fmt::format("mem0/{}", id); }

// The first member of `names` holding an array, when `value` is an object;
// `value` itself when it is an array; none otherwise.
template <class... Names>
const Json* listing(const Json& value, Names... names) {
  if (value.is_array()) return &value;
  const Json* found = nullptr;
  ((found = found ? found : [&]() -> const Json* {
     const Json* m = member(value, names);
     return m && m->is_array() ? m : nullptr;
   }()),
   ...);
  return found;
}

// One history event as the replay reads it.
struct HistoryEvent {
  const Json* raw = nullptr;
  std::string name;  // ASCII upper case; empty when the event has none
  const std::string* text = nullptr;
  std::optional<int64_t> time;
};

HistoryEvent read_event(const Json& raw) {
  HistoryEvent e{&raw, {}, first_string(raw, "new_memory", "new_value", "memory"), std::nullopt};
  if (const auto* name = first_string(raw, "event", "action")) {
    e.name = *name;
    for (char& c : e.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // A present created_at decides, even when it yields no time.
  e.time = member(raw, "created_at") ? member_time(raw, "created_at") : member_time(raw, "updated_at");
  return e;
}

bool stores_version(const HistoryEvent& e) {
  return (e.name == "ADD" || e.name == "UPDATE") && e.text && !is_blank(*e.text);
}

struct Group {
  std::string id;
  std::vector<HistoryEvent> events;
};

class Mem0Import {
 public:
  Mem0Import(OrrinDB& store, std::string_view ns) : store_(store), ns_(ns) {}

  Result<void> replay_history(const Json& history);
  Result<void> add_export(const Json& exported);
  MigrateReport take() { return std::move(report_); }

 private:
  Fact history_fact(const std::string& id, const HistoryEvent& e) const {
    return import_fact(ns_, memory_subject(id), kRelation, *e.text, kSource, Json{{"id", id}, {"event", e.name}},
                       e.time, std::nullopt, {});
  }
  Result<bool> imported_before(const Group& group);
  Result<void> replay(const Group& group);
  Result<bool> has_chain(std::string_view id) {
    return !STORE_TRY(store_.history(ns_, memory_subject(id), kRelation)).empty();
  }
  Result<void> add_alone(const Fact& fact) {
    const orrindb_core::AddableDyn* items[] = {&fact};
    (void)STORE_TRY(store_.add_batch_inner(items));
    return {};
  }

  OrrinDB& store_;
  const std::string ns_;
  MigrateReport report_;
  std::unordered_set<std::string> handled_;
  // Every address the operation log ever recorded as added.
  std::unordered_set<Hash> logged_adds_;
};

Result<void> Mem0Import::replay_history(const Json& history) {
  const Json* listed = listing(history, "results", "history", "memories");
  if (!listed) return {};
  std::vector<HistoryEvent> events;
  events.reserve(listed->size());
  for (const Json& raw : *listed) events.push_back(read_event(raw));
  std::stable_sort(events.begin(), events.end(),
                   [](const HistoryEvent& a, const HistoryEvent& b) { return a.time.value_or(0) < b.time.value_or(0); });

  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_of;
  for (HistoryEvent& e : events) {
    const std::string* id = first_string(*e.raw, "memory_id", "id");
    if (!id) {
      ++report_.skipped;
      report_.note("history event without memory_id");
      continue;
    }
    auto [it, fresh] = group_of.try_emplace(*id, groups.size());
    if (fresh) groups.push_back(Group{*id, {}});
    groups[it->second].events.push_back(std::move(e));
  }
  if (groups.empty()) return {};

  for (const auto& op : STORE_TRY(store_.changes_since(0, INT64_MAX)))
    if (op.op == static_cast<int64_t>(OpCode::Add)) logged_adds_.insert(op.hash);

  for (const Group& group : groups) {
    if (STORE_TRY(imported_before(group))) {
      report_.skipped += group.events.size();
      report_.note(fmt::format("mem0 {}: already imported — skipped", group.id));
    } else {
      STORE_TRY_VOID(replay(group));
    }
    handled_.insert(group.id);
  }
  return {};
}

Result<bool> Mem0Import::imported_before(const Group& group) {
  // The first version's address outlives a delete in the operation log;
  // without a source time it changes from run to run, and only a chain
  // still stored tells.
  if (!logged_adds_.empty()) {
    auto first = std::find_if(group.events.begin(), group.events.end(), stores_version);
    if (first != group.events.end()) {
      if (auto encoded = history_fact(group.id, *first).serialize_dyn();
          encoded && logged_adds_.contains(encoded->hash))
        return true;
    }
  }
  return has_chain(group.id);
}

Result<void> Mem0Import::replay(const Group& group) {
  // The versions stored since the last delete, oldest first. A delete
  // forgets exactly these: the key held no chain before the replay began,
  // and the store is held for the whole import.
  std::vector<Hash> chain;
  for (const HistoryEvent& e : group.events) {
    if (e.name == "ADD" || e.name == "UPDATE") {
      if (!e.text || is_blank(*e.text)) {
        ++report_.skipped;
        report_.note(fmt::format("{} event for {} without new text", e.name, group.id));
        continue;
      }
      Fact fact = history_fact(group.id, e);
      if (chain.empty()) {
        ++report_.added;
        const orrindb_core::AddableDyn* items[] = {&fact};
        chain.push_back(STORE_TRY(store_.add_batch_inner(items)).front());
      } else {
        ++report_.superseded;
        chain.push_back(STORE_TRY(store_.supersede(chain.back(), std::move(fact))));
      }
    } else if (e.name == "DELETE") {
      while (!chain.empty()) {
        STORE_TRY_VOID(store_.forget(chain.back()));
        chain.pop_back();
        ++report_.forgotten;
      }
    } else if (!e.name.empty() && e.name != "NOOP") {
      ++report_.skipped;
      report_.note(fmt::format("unknown mem0 history event '{}' for {}", e.name, group.id));
    }
  }
  return {};
}

Result<void> Mem0Import::add_export(const Json& exported) {
  const Json* listed = listing(exported, "results", "memories");
  if (!listed) return {};
  for (const Json& item : *listed) {
    const std::string* text = first_string(item, "memory", "content", "text");
    if (!text) {
      ++report_.skipped;
      report_.note("export item without memory text");
      continue;
    }
    std::string id;
    if (const auto* given = string_field(item, "id")) {
      id = *given;
    } else {
      const Hash digest = Hash::of(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
      id = digest.to_string().substr(0, 12);
    }
    if (handled_.contains(id)) continue;
    if (STORE_TRY(has_chain(id))) {
      ++report_.skipped;
      continue;
    }
    Json provenance{{"id", id}};
    std::optional<std::string> user;
    for (const char* key : {"user_id", "agent_id", "run_id", "app_id"}) {
      if (const auto* v = string_field(item, key)) {
        provenance[key] = *v;
        if (!user) user = *v;
      }
    }
    if (const Json* metadata = member(item, "metadata"); metadata && !metadata->is_null())
      provenance["metadata"] = *metadata;
    std::vector<std::string> tags;
    if (const Json* categories = member(item, "categories"); categories && categories->is_array())
      for (const Json& c : *categories)
        if (c.is_string()) tags.push_back(c.get<std::string>());
    std::optional<int64_t> time = member_time(item, "created_at");
    if (!time) time = member_time(item, "updated_at");
    STORE_TRY_VOID(add_alone(import_fact(ns_, memory_subject(id), kRelation, *text, kSource, std::move(provenance),
                                         time, std::move(user), std::move(tags))));
    handled_.insert(std::move(id));
    ++report_.added;
  }
  return {};
}

}  // namespace

Result<MigrateReport> migrate_mem0(OrrinDB& store, std::string_view ns, const Json* exported, const Json* history) {
  if (!exported && !history)
    return Err(OrrinDbError::validation("mem0 import needs an export payload, a history payload, or both"));
  Mem0Import import(store, ns);
  if (history) STORE_TRY_VOID(import.replay_history(*history));
  if (exported) STORE_TRY_VOID(import.add_export(*exported));
  return import.take();
}

}  // namespace orrindb_store::migrate
