/*
 * Keeps saved queries in a map from name to entry, filled with the built-ins at construction and
 * changed by registering and removing. Registration runs its checks before touching the map, so a
 * refusal changes nothing. The builtin flag, set in the constructor alone, is what protects an
 * entry from replacement and removal. Lookups lend a pointer into the map, while listings are
 * sorted copies.
 */
#include "orrindb-cal/src/query_registry.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "orrindb-cal/src/builtin_queries.h"
#include "orrindb-cal/src/text_util.h"
#include "orrindb-cal/src/wall_clock.h"

namespace orrindb_cal {
namespace {

// Splits at the first slash after the prefix: "agent/a1/notes" gives id "a1" and suffix "notes". A
// further slash lands in the suffix and is refused by its character test. Such a name can reach 6
// + 64 + 1 + 16 = 87 bytes, longer than a plain name may be.
bool agent_scoped(std::string_view name) {
  if (name.substr(0, 6) != "agent/") return false;
  const std::string_view rest = name.substr(6);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view agent = rest.substr(0, slash);
  const std::string_view suffix = rest.substr(slash + 1);
  // The length test also guarantees that front() and back() below have a character to read.
  if (agent.size() < 2 || agent.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : agent)
    if (!lower_or_digit(c) && c != '-') return false;
  if (!lower_or_digit(agent.front()) || agent.back() == '-') return false;
  if (suffix.empty() || suffix.size() > 16) return false;
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

}  // namespace

bool QueryRegistry::is_valid_name(std::string_view name) {
  // The pattern below would accept a trailing space and doubled spaces, so these two tests have to
  // come first and apply to both name forms.
  if (trim_white_space(name).size() != name.size()) return false;
  if (name.find("  ") != std::string_view::npos) return false;
  // Compiled once, on the first call that gets this far, and reused. One letter plus up to 63 more
  // characters gives the limit of 64.
  static const re2::RE2 pattern("^[a-zA-Z][a-zA-Z0-9 _-]{0,63}$");
  if (re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern)) return true;
  return agent_scoped(name);
}

QueryRegistry::QueryRegistry() {
  // Entries go straight into the map because register_full would stamp the current time and leave
  // builtin false. With no updated time, built-ins sort to the end of the listing.
  for (const BuiltinQuery& q : builtin_queries()) {
    QueryEntry e;
    e.body = std::string(q.body);
    e.description = std::string(q.description);
    for (std::string_view p : q.params) e.params.push_back(QueryParam{std::string(p), std::nullopt});
    e.builtin = true;
    queries_.insert_or_assign(std::string(q.name), std::move(e));
  }
}

std::optional<std::string> QueryRegistry::register_full(std::string_view name, std::string_view body,
                                                        std::string_view description,
                                                        std::span<const QueryParam> params,
                                                        std::optional<uint64_t> last_run_at,
                                                        std::optional<uint64_t> updated_at) {
  if (!is_valid_name(name))
    return fmt::format(
        "invalid query name \"{}\": must start with a letter, max 64 chars, only letters/digits/spaces/hyphens/"
        "underscores",
        name);
  if (body.size() > kMaxQueryBodyBytes)
    return fmt::format("query body too large ({} bytes, max {})", body.size(), kMaxQueryBodyBytes);
  if (params.size() > kMaxQueryParams)
    return fmt::format("too many parameters ({}, max {})", params.size(), kMaxQueryParams);
  const QueryEntry* existing = get(name);
  if (existing && existing->builtin) return fmt::format("saved query \"{}\" already exists", name);
  // Counted whether or not the name exists: a full registry refuses
  // replacements too.
  if (queries_.size() >= kMaxSavedQueries)
    return fmt::format("too many saved queries ({}, max {})", queries_.size(), kMaxSavedQueries);
  // A replacement overwrites the whole entry: an omitted last-run time clears the old one.
  // Everything is copied before the map changes, so body, description and params may point into
  // the entry being replaced.
  QueryEntry e;
  e.body = std::string(body);
  e.description = std::string(description);
  e.params.assign(params.begin(), params.end());
  e.last_run_at = last_run_at;
  // Passing a stored time keeps it, including 0; the clock is read just when the time is absent.
  e.updated_at = updated_at ? *updated_at : wall_clock_seconds();
  queries_.insert_or_assign(std::string(name), std::move(e));
  return std::nullopt;
}

std::optional<std::string> QueryRegistry::remove(std::string_view name) {
  const auto it = queries_.find(std::string(name));
  if (it == queries_.end()) return fmt::format("saved query \"{}\" not found", name);
  if (it->second.builtin) return fmt::format("cannot delete built-in query \"{}\"", name);
  // Pointers that get returned for this entry end here; those to other entries stay valid.
  queries_.erase(it);
  return std::nullopt;
}

// The pointer survives later insertions, since unordered_map does not move its elements on rehash.
// Replacing the query changes the entry behind it in place.
const QueryEntry* QueryRegistry::get(std::string_view name) const {
  const auto it = queries_.find(std::string(name));
  return it == queries_.end() ? nullptr : &it->second;
}

std::vector<QueryListEntry> QueryRegistry::list() const {
  std::vector<QueryListEntry> out;
  out.reserve(queries_.size());
  for (const auto& [name, e] : queries_)
    out.push_back(QueryListEntry{.name = name,
                                 .description = e.description,
                                 .param_count = e.params.size(),
                                 .body_size = e.body.size(),
                                 .builtin = e.builtin,
                                 .last_run_at = e.last_run_at,
                                 .updated_at = e.updated_at});
  // The map's iteration order is unspecified, so the order must come entirely from this
  // comparison. Names are unique, which leaves no ties. An absent time counts as 0 and so shares
  // its place with an explicit 0.
  std::sort(out.begin(), out.end(), [](const QueryListEntry& a, const QueryListEntry& b) {
    const uint64_t ta = a.updated_at.value_or(0);
    const uint64_t tb = b.updated_at.value_or(0);
    if (ta != tb) return ta > tb;
    return a.name < b.name;
  });
  return out;
}

}  // namespace orrindb_cal
