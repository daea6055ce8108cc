// EXISTS: a WHERE that is exactly `hash = sha256:...` asks the store whether
// that content address is stored at all; every other form is a recall of
// one hit.
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/recall_results.h"
#include "orrindb-cal/src/where_clause.h"

namespace orrindb_cal {

namespace {

// The digits of the hash literal when the condition is exactly one equality
// of the field `hash` with a hash literal.
const std::string* hash_road_digits(const Condition& c) {
  if (c.kind != Condition::Kind::Comparison || c.field != "hash" || c.comparator != Comparator::Eq ||
      c.value.kind != Value::Kind::Hash)
    return nullptr;
  return &c.value.text;
}

// Whether the store answers every test of the filter itself: equalities on
// subject, relation and object travel in the request. IN lists, OR and NOT
// trees and type-specific fields do not, and the store's first hit may
// fail them while a later one passes.
bool store_answers(const PostFilter& filter) {
  if (!filter.sets.empty() || !filter.trees.empty()) return false;
  for (const auto& c : filter.comparisons)
    if (c.comparator != Comparator::Eq || (c.field != "subject" && c.field != "relation" && c.field != "object"))
      return false;
  return true;
}

}  // namespace

CalResult<CalResultPayload> CalExecutor::execute_exists(const ExistsStmt& s, const CalStoreFacade& facade,
                                                        Warnings& warnings) const {
  RecallParams p;
  if (s.grain_type != GrainTypePlural::All)
    p.grain_type = static_cast<orrindb_core::GrainType>(static_cast<uint8_t>(s.grain_type));
  if (s.about) p.query_text = s.about->text;
  if (s.where_clause) {
    const Condition& condition = s.where_clause->condition;
    CTRY(apply_where_clause(namespace_override, user_override, condition, p, warnings));
    if (const std::string* digits = hash_road_digits(condition)) {
      auto hash = Hash::from_hex(*digits);
      if (!hash) return std::unexpected(CalError::invalid_hash(*digits, s.span));
      auto stored = facade.exists(*hash);
      if (!stored) return std::unexpected(map_store_err(std::move(stored.error()), s.span));
      return CalResultPayload{payload::Exists{*stored, *digits}};
    }
  }
  PostFilter filter;
  if (s.where_clause) filter = build_post_filter(s.where_clause->condition, true);
  const bool filtered = !store_answers(filter);
  // One hit settles the question only when the store applied the whole
  // WHERE; otherwise look as far as RECALL would and test each hit.
  p.limit = filtered ? max_limit : 1;
  if (namespace_override) p.namespace_ = *namespace_override;
  if (user_override) p.user_id = *user_override;
  auto hits = facade.recall(p);
  if (!hits) return std::unexpected(map_store_err(std::move(hits.error()), s.span));
  std::vector<CalGrainResult> results = hits_to_grain_results(std::move(*hits));
  for (const CalGrainResult& r : results)
    if (!filtered || filter.keeps(r)) return CalResultPayload{payload::Exists{true, r.hash}};
  return CalResultPayload{payload::Exists{false, ""}};
}

}  // namespace orrindb_cal
