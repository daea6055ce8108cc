// The zep (graphiti) importer: the edges of the knowledge graph become facts
// under "zep/{source node}", with their validity interval, and then the
// episodes (conversation messages) become events in the session
// "zep/{thread}". An array payload tells an edge by its "fact" key alone.
#include <fmt/format.h>

#include "orrindb-core/event.h"
#include "orrindb-store/src/migrate_internal.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store::migrate {
namespace {

using orrindb_core::Event;
using orrindb_core::Role;

constexpr std::string_view kSource = "zep";

// Matches are exact and case-sensitive: "user" gives Role::User, while "User" or an unlisted name
// gives no role. The episode is still imported then, just without one.
std::optional<Role> role_named(std::string_view name) {
  if (name == "user") return Role::User;
  if (name == "assistant") return Role::Assistant;
  if (name == "system") return Role::System;
  if (name == "tool") return Role::Tool;
  return std::nullopt;
}

// Builds the fact for one edge whose text the caller has already found not blank. Missing fields
// get fallbacks instead of rejecting the edge.
orrindb_core::Fact edge_fact(std::string_view ns, const Json& edge, const std::string& text) {
  const std::string* node = string_field(edge, "source_node_uuid");
  const std::string* name = string_field(edge, "name");
  // The uuid key is present even for an edge with no id, as an empty string.
  Json provenance{{"uuid", ""}};
  if (const std::string* id = first_string(edge, "uuid", "id")) provenance["uuid"] = *id;
  if (const std::string* target = string_field(edge, "target_node_uuid")) provenance["target_node_uuid"] = *target;
  std::optional<int64_t> created = member_time(edge, "created_at");
  const std::optional<int64_t> valid_at = member_time(edge, "valid_at");
  // An edge with only valid_at uses that time twice, as its creation time and as the start of its
  // validity.
  if (!created) created = valid_at;
  // An edge without a source node goes under "zep/graph", and a missing or empty name becomes the
  // relation "zep_fact".
  orrindb_core::Fact fact = import_fact(ns, fmt::format("zep/{}", node ? *node : "graph"),
                                        name && !name->empty() ? *name : "zep_fact", text, kSource,
                                        std::move(provenance), created, std::nullopt, {});
  // import_fact takes a single time, so the validity interval is set on the fact it returns.
  fact.common.valid_from = valid_at;
  fact.common.valid_to = member_time(edge, "invalid_at");
  // invalid_at wins; expired_at is read only when invalid_at yields no time. With neither,
  // valid_to stays unset.
  if (!fact.common.valid_to) fact.common.valid_to = member_time(edge, "expired_at");
  return fact;
}

Event episode_event(std::string_view ns, const Json& episode, const std::string& text) {
  Event event(text);
  event.common.namespace_ = std::string(ns);
  event.common.source_type = "import";
  event.common.created_at = member_time(episode, "created_at");
  if (const std::string* thread = first_string(episode, "thread_id", "session_id"))
    event.session_id = fmt::format("zep/{}", *thread);
  if (const std::string* role = string_field(episode, "role")) event.role = role_named(*role);
  if (const std::string* id = first_string(episode, "uuid", "id"))
    event.common.context = Json{{"import", {{"id", *id}, {"source", kSource}}}};
  return event;
}

}  // namespace

Result<MigrateReport> migrate_zep(OrrinDB& store, std::string_view ns, const Json& payload) {
  // The lists point into payload, so no element is copied while sorting edges from episodes.
  std::vector<const Json*> edges, episodes;
  if (payload.is_object()) {
    if (const Json* e = member(payload, "edges"); e && e->is_array())
      for (const Json& edge : *e) edges.push_back(&edge);
    if (const Json* e = member(payload, "episodes"); e && e->is_array())
      for (const Json& episode : *e) episodes.push_back(&episode);
  } else if (payload.is_array()) {
    // The key decides, not its value: {"fact": 7} counts as an edge and is later skipped for
    // lacking text, never tried as an episode.
    for (const Json& element : payload) (member(element, "fact") ? edges : episodes).push_back(&element);
  }
  // Only a payload with no elements to try is an error. One whose elements all get skipped still
  // succeeds, and the report counts them.
  if (edges.empty() && episodes.empty())
    return Err(OrrinDbError::validation("zep import: no edges or episodes found in payload"));

  MigrateReport report;
  ImportBatch batch(store, report);
  for (const Json* edge : edges) {
    const std::string* text = string_field(*edge, "fact");
    if (!text || is_blank(*text)) {
      ++report.skipped;
      report.note("edge without fact text");
      continue;
    }
    STORE_TRY_VOID(batch.add_dedup(edge_fact(ns, *edge, *text)));
  }
  for (const Json* episode : episodes) {
    const std::string* text = first_string(*episode, "content", "text");
    if (!text || is_blank(*text)) {
      ++report.skipped;
      report.note("episode without content");
      continue;
    }
    STORE_TRY_VOID(batch.add_dedup(episode_event(ns, *episode, *text)));
  }
  // Grains may still be pending in the batch, which was built over report, so the flush must come
  // before the report is returned.
  STORE_TRY_VOID(batch.flush());
  return report;
}

}  // namespace orrindb_store::migrate
