#include "orrindb-tessor/src/engine_grains.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "orrindb-core/fact.h"
#include "orrindb-store/src/store.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "orrindb-tessor/src/store_error.h"
#include "quarn_common/siphash.h"
#include "tessor/src/json_write.h"

namespace orrindb_tessor {

namespace {

// The chosen time member: "created_at_ms" when present, else "at_ms"; used
// only when it is an integer within the signed 64-bit range.
std::optional<int64_t> spec_created_at(const tessor::JsonMap& fields) {
  auto it = fields.find("created_at_ms");
  if (it == fields.end()) it = fields.find("at_ms");
  if (it == fields.end()) return std::nullopt;
  const tessor::Json& v = it->second;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? std::optional<int64_t>(static_cast<int64_t>(u)) : std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::string content_subject(std::string_view object_text) {
  std::vector<uint8_t> bytes(object_text.begin(), object_text.end());
  bytes.push_back(0xFF);
  const uint64_t key = quarn_common::siphash(1, 3, 0, 0, bytes.data(), bytes.size());
  return fmt::format("t{:016x}", key);
}

tessor::Result<std::string> put_grain(const orrindb_cal::OrrinDbFacade& facade, const tessor::GrainSpec& spec) {
  std::string object;
  tessor::write_json_object(object, spec.fields);
  const std::string_view relation = spec.kind == kRecommendationType ? kRecommendationRelation : kAuditRelation;
  std::string subject = content_subject(object);
  orrindb_core::Fact fact(std::move(subject), std::string(relation), std::move(object));
  fact.common.namespace_ = std::string(kEngineNamespace);
  // The time is fixed here (the store would stamp the same clock), so that
  // the grain's hash is known before it is added: a record identical to
  // one stored in the same millisecond (a pass re-proposing a rejected
  // finding under a pinned clock) is that grain, not a failed add.
  fact.common.created_at = spec_created_at(spec.fields).value_or(orrindb_core::now_ms());
  auto encoded = WTRY(fact.serialize_dyn());
  const orrindb_core::AddableDyn* items[] = {&fact};
  auto hashes = WTRY(facade.with_store("put_grain", [&](orrindb_store::OrrinDB& s) -> orrindb_core::Result<std::vector<orrindb_core::Hash>> {
    if (STORE_TRY(s.has_grain(encoded.hash))) return std::vector<orrindb_core::Hash>{encoded.hash};
    return s.add_batch_inner(items);
  }));
  if (hashes.size() != 1) return substrate_err(fmt::format("the store returned {} hashes for one grain", hashes.size()));
  return hashes.front().to_string();
}

}  // namespace orrindb_tessor
