// EXISTS: a WHERE that is exactly `hash = sha256:...` asks the store whether
// that content address is stored at all; every other form is a recall of
// one hit.
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/parser.h"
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

}  // namespace

CalResult<CalResultPayload> CalExecutor::execute_exists(const ExistsStmt& s, const CalStoreFacade& facade,
                                                        Warnings& warnings) const {
  RecallParams p;
  if (s.grain_type != GrainTypePlural::All) p.grain_type = static_cast<orrindb_core::GrainType>(static_cast<uint8_t>(s.grain_type));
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
  p.limit = 1;
  if (namespace_override) p.namespace_ = *namespace_override;
  if (user_override) p.user_id = *user_override;
  auto hits = facade.recall(p);
  if (!hits) return std::unexpected(map_store_err(std::move(hits.error()), s.span));
  if (hits->empty()) return CalResultPayload{payload::Exists{false, ""}};
  return CalResultPayload{payload::Exists{true, hits->front().grain.hash.to_string()}};
}

}  // namespace orrindb_cal
