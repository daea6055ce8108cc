// Aggregate-state blobs as a view's state table hands them back: any bytes
// must decode to a state or an error value, never a crash, and nothing may
// be allocated on a stored count alone. A decoded state, written again for
// every kind of aggregate, must read back to the same view values.
//
// Build as the other targets (see parser_fuzz.cpp); seeds in
// fuzz/seeds/fuzz_aggregate_state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quarn_core/incremental/aggregate_state.h"

namespace {

using quarn_core::incremental::AggregateFunction;
using quarn_core::incremental::AggregateState;

std::vector<AggregateFunction> every_kind() {
  using K = AggregateFunction::Kind;
  std::vector<AggregateFunction> out{AggregateFunction::count()};
  for (K k : {K::CountDistinct, K::Sum, K::SumDistinct, K::Avg, K::AvgDistinct, K::Min, K::Max, K::CountColumn}) {
    for (uint32_t c : {0u, 1u, 2u}) out.push_back(AggregateFunction::of(k, c));
  }
  return out;
}

std::vector<std::string> rendered(const std::vector<quarn_core::Value>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.debug());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = AggregateState::from_blob(std::span<const uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error().to_string().empty()) std::abort();
    return 0;
  }
  static const std::vector<AggregateFunction> kinds = every_kind();
  const auto& [state, key] = *decoded;
  const auto before = rendered(state.to_values(kinds));
  auto blob = state.to_blob(kinds, key);
  if (!blob) std::abort();
  auto again = AggregateState::from_blob(*blob);
  if (!again) std::abort();
  if (rendered(again->first.to_values(kinds)) != before || rendered(again->second) != rendered(key)) std::abort();
  return 0;
}
