#pragma once
// Grain building from JSON: every write that reaches the store as a grain
// type name and a JSON object of fields (from CAL, the Python class or the
// analysis engine) becomes one typed grain here, which is then handed to a
// sink that stores it, supersedes with it or collects it for a batch.
//
// The order of the checks decides which refusal a caller sees when several
// apply: a zero byte in any top-level string value first (even before the
// type name), then the type name, then the type's own keys, then the common
// keys (only the confidence range can fail there), then the sink. Fields
// that are no JSON object are refused after the type name. On any
// refusal the sink is not called. Apart from the sink the builder is a pure
// function: no store, no lock, no state, no defaults of its own (a caller
// that wants a default namespace puts it into the object first).
//
// The fields are caller input. Values of the wrong kind read as absent;
// keys are compared byte for byte and texts are kept as given. A key the
// builder does not read lands in the grain's context and/or its extra
// fields, as collect_context_extras and collect_extra_fields decide.
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orrindb-cal/src/json_lookup.h"
#include "orrindb-core/grains.h"

namespace orrindb_cal {

// One typed grain, in the registry's order of types.
using AnyGrain = std::variant<orrindb_core::Fact, orrindb_core::Event, orrindb_core::State, orrindb_core::Workflow,
                              orrindb_core::Tool, orrindb_core::Observation, orrindb_core::Goal,
                              orrindb_core::Reasoning, orrindb_core::Consensus, orrindb_core::Consent,
                              orrindb_core::Skill>;

template <class S, class G>
concept ConsumesGrain = requires(S sink, const G& grain) {
  { std::move(sink).consume(grain) } -> std::same_as<orrindb_core::Result<typename S::Output>>;
};

template <class S, class Variant>
inline constexpr bool kConsumesEvery = false;
template <class S, class... G>
inline constexpr bool kConsumesEvery<S, std::variant<G...>> = (ConsumesGrain<S, G> && ...);

// Where a finished grain goes. `consume` is called at most once, with a
// grain the builder releases afterwards: a sink that keeps it copies it.
template <class S>
concept GrainSink = requires { typename S::Output; } && kConsumesEvery<S, AnyGrain>;

// Checks the fields and builds the grain of the named type, with its
// context extras and extra fields.
orrindb_core::Result<AnyGrain> build_grain(std::string_view grain_type, const Json& fields);

// build_grain, then the sink's consume; its result is the sink's.
template <GrainSink S>
orrindb_core::Result<typename S::Output> build_grain_from_json(std::string_view grain_type, const Json& fields,
                                                               S sink) {
  auto grain = build_grain(grain_type, fields);
  if (!grain) return orrindb_core::Err(std::move(grain.error()));
  return std::visit([&sink](const auto& g) { return std::move(sink).consume(g); }, *grain);
}

// The non-null entries whose keys are neither common keys nor the type's own
// keys (a name that is no grain type has none), in key order. Neither
// collection copies a value nested too deeply for a grain to hold.
std::map<std::string, Json> collect_extra_fields(const Json& fields, std::string_view grain_type);

// The non-null entries whose keys the context never takes from the fields,
// as one object in key order; nothing when none is left.
std::optional<Json> collect_context_extras(const Json& fields);

}  // namespace orrindb_cal
