/*
 * Gives the fallback behaviour a store inherits for the operations it leaves alone. Two bodies
 * compute something: the add with options runs the store's own cal_add, and the rerank returns
 * positions in the order given. The others answer with default capabilities, an empty list or an
 * internal error, and none of them reads or changes stored data.
 */
#include "orrindb-cal/src/facade.h"

#include <numeric>

namespace orrindb_cal {

using orrindb_core::Err;
using orrindb_core::OrrinDbError;

namespace {

// The two FORGET erasures and the purge share one refusal.
std::unexpected<OrrinDbError> destructive_unavailable() {
  // Returns a bare std::unexpected, so the same value converts both to Result<ErasureProof> and to
  // Result<uint64_t>.
  return Err(OrrinDbError::internal("destructive operations not available"));
}

}  // namespace

Result<AddResult> CalStoreFacade::cal_add_with_options(std::string_view grain_type, const Json& fields,
                                                       const AddOptions& /*options*/) const {
  // A virtual call, so the implementation's own add does the storing. The empty warnings and the
  // zero count below say that no extraction ran here.
  auto hash = cal_add(grain_type, fields);
  if (!hash) return Err(std::move(hash.error()));
  return AddResult{.extraction_warnings = {}, .hash = *hash, .extracted_count = 0};
}

Result<AccumulateResult> CalStoreFacade::cal_accumulate(std::string_view, const AccumulateTarget&,
                                                        std::span<const DeltaOp>, const Json&,
                                                        std::string_view) const {
  return Err(OrrinDbError::internal("accumulate not available"));
}

CalCapabilities CalStoreFacade::describe_capabilities() const { return CalCapabilities{}; }

std::vector<GrainTypeDescription> CalStoreFacade::describe_grain_types() const { return {}; }

std::vector<FieldInfo> CalStoreFacade::describe_fields(std::optional<orrindb_core::GrainType>) const { return {}; }

Result<std::vector<size_t>> CalStoreFacade::rerank_passages(std::string_view,
                                                            std::span<const std::string> passages) const {
  std::vector<size_t> order(passages.size());
  // Three passages give 0, 1, 2; no passages give an empty list, which is still a success.
  std::iota(order.begin(), order.end(), size_t{0});
  return order;
}

Result<ErasureProof> CalStoreFacade::cal_forget_user(std::string_view) const { return destructive_unavailable(); }

Result<ErasureProof> CalStoreFacade::cal_forget_scope(std::string_view) const { return destructive_unavailable(); }

Result<uint64_t> CalStoreFacade::cal_purge_stale(std::optional<std::string_view>, double, uint64_t) const {
  return destructive_unavailable();
}

}  // namespace orrindb_cal
