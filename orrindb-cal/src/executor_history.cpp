// HISTORY and DIFF. Three roads, chosen in this order: a second hash is a
// DIFF of two grains; a hash alone is the chain of that grain; a WHERE alone
// is the chains of the grains a recall finds.
//
// A session confined to a namespace or user reads by hash only inside its
// confinement: a grain outside it answers exactly as an unknown hash does,
// so that probing hashes tells nothing about other namespaces.
#include <fmt/format.h>

#include <set>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/where_clause.h"

namespace orrindb_cal {

namespace {

using orrindb_core::DeserializedGrain;
using orrindb_core::OrrinDbError;

std::string text_field(const DeserializedGrain& grain, std::string_view name) {
  return std::string(grain.get_str(name).value_or(""));
}

std::string text_field(const orrindb_core::GrainFields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it != fields.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

// The namespace a grain's chain is filed under: the store files a grain
// that names none under "shared", and asking for the empty namespace would
// find no chain at all.
std::string chain_namespace(const orrindb_core::GrainFields& fields) {
  std::string ns = text_field(fields, "namespace");
  return ns.empty() && !fields.contains("namespace") ? std::string("shared") : ns;
}

CalVersionResult version_result(const VersionEntry& e) {
  CalVersionResult v;
  v.hash = e.hash.to_string();
  v.object = e.object;
  v.created_at = e.created_at;
  v.confidence = e.confidence;
  if (e.superseded_by) v.superseded_by = e.superseded_by->to_string();
  return v;
}

CalResultPayload history_payload(std::vector<VersionEntry> entries) {
  payload::History h;
  h.versions.reserve(entries.size());
  for (const auto& e : entries) h.versions.push_back(version_result(e));
  return CalResultPayload{std::move(h)};
}

}  // namespace

bool CalExecutor::visible_to_session(const DeserializedGrain& grain) const {
  if (namespace_override && chain_namespace(grain.fields) != *namespace_override) return false;
  if (user_override && text_field(grain, "user_id") != *user_override) return false;
  return true;
}

CalResult<CalResultPayload> CalExecutor::execute_history(const HistoryStmt& s, const CalStoreFacade& facade,
                                                         Warnings& warnings) const {
  const auto span = s.span;

  if (s.diff_target) {
    const auto source_hash = Hash::from_hex(s.hash);
    if (!source_hash) return std::unexpected(CalError::invalid_hash(s.hash, span));
    const auto target_hash = Hash::from_hex(*s.diff_target);
    if (!target_hash) return std::unexpected(CalError::invalid_hash(*s.diff_target, span));
    // Each grain is read in full before the next: a missing source is
    // reported without reading the target.
    auto read = [&](const Hash& hash, const std::string& text,
                    std::string_view role) -> CalResult<DeserializedGrain> {
      auto got = facade.get(hash);
      if (!got) {
        OrrinDbError e = std::move(got.error());
        if (e.is(OrrinDbError::Kind::GrainNotFound)) return std::unexpected(CalError::grain_not_found(text, span));
        if (e.is(OrrinDbError::Kind::Crypto))
          return std::unexpected(
              CalError::crypto_error(fmt::format("DIFF {} grain decrypt failed: {}", role, e.to_string()), span));
        return std::unexpected(
            CalError::budget_exceeded(fmt::format("DIFF {} grain error: {}", role, e.to_string()), span));
      }
      if (!*got || !visible_to_session(**got)) return std::unexpected(CalError::grain_not_found(text, span));
      return std::move(**got);
    };
    const DeserializedGrain source = CTRY(read(*source_hash, s.hash, "source"));
    const DeserializedGrain target = CTRY(read(*target_hash, *s.diff_target, "target"));
    if (text_field(source.fields, "subject") != text_field(target.fields, "subject") ||
        text_field(source.fields, "relation") != text_field(target.fields, "relation"))
      warnings.emplace_back("CAL-W005: DIFF targets have different subject/relation \u2014 diff may not be meaningful");
    return CalResultPayload{payload::Diff{s.hash, *s.diff_target, diff_fields(source.fields, target.fields)}};
  }

  if (!s.hash.empty()) {
    const auto hash = Hash::from_hex(s.hash);
    if (!hash) return std::unexpected(CalError::invalid_hash(s.hash, span));
    auto got = facade.get(*hash);
    if (!got && !got.error().is(OrrinDbError::Kind::GrainNotFound))
      return std::unexpected(map_store_err(std::move(got.error()), span));
    if (!got || !*got || !visible_to_session(**got))
      return unsupported("history", fmt::format("grain not found: {}", s.hash));
    const DeserializedGrain& grain = **got;
    auto chain = facade.get_history(chain_namespace(grain.fields), text_field(grain, "subject"),
                                    text_field(grain, "relation"));
    if (!chain) return std::unexpected(map_store_err(std::move(chain.error()), span));
    return history_payload(std::move(*chain));
  }

  if (!s.where_clause) return std::unexpected(CalError::invalid_hash("", span));

  RecallParams p;
  CTRY(apply_where_clause(namespace_override, user_override, s.where_clause->condition, p, warnings));
  if (namespace_override) p.namespace_ = *namespace_override;
  if (user_override) p.user_id = *user_override;
  if (!p.limit) p.limit = 10;
  auto hits = facade.recall(p);
  if (!hits) return std::unexpected(map_store_err(std::move(hits.error()), span));
  // Hits that fail a part of the WHERE the store did not apply (IN lists,
  // type-specific fields) have no chain to show.
  const PostFilter filter = build_post_filter(s.where_clause->condition, true);
  payload::History out;
  std::set<std::string> seen;
  for (const SearchHit& hit : *hits) {
    if (!filter.empty()) {
      CalGrainResult as_result;
      as_result.fields = nlohmann::json::object();
      for (const auto& [name, value] : hit.grain.fields) as_result.fields[name] = value;
      if (!filter.keeps(as_result)) continue;
    }
    auto chain = facade.get_history(chain_namespace(hit.grain.fields), text_field(hit.grain.fields, "subject"),
                                    text_field(hit.grain.fields, "relation"));
    if (!chain) {
      // The answer is still useful without this chain, but not silently.
      warnings.push_back(fmt::format("HISTORY skipped the chain of {}: {}", hit.grain.hash.to_string(),
                                     chain.error().to_string()));
      continue;
    }
    for (const VersionEntry& e : *chain) {
      CalVersionResult v = version_result(e);
      if (seen.insert(v.hash).second) out.versions.push_back(std::move(v));
    }
  }
  return CalResultPayload{std::move(out)};
}

}  // namespace orrindb_cal
