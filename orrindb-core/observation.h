/*
 * Holds two observer texts fixed as constructor arguments and five optional details that are left
 * out of the stored grain while unset. write_fields emits only these; the serializer adds the
 * fields common to all grains.
 */
#pragma once
// Something an observer perceived.
#include <optional>
#include <string>
#include <string_view>

#include "orrindb-core/grain.h"

namespace orrindb_core {

enum class ObservationMode : uint8_t { Realtime, Batch, Streaming };
enum class ObservationScope : uint8_t { Private, Shared, Public };
// These texts go into the stored bytes, so changing one changes the hash of new grains.
std::string_view as_str(ObservationMode m);
std::string_view as_str(ObservationScope s);

class Observation final : public Grain<Observation> {
 public:
  static constexpr GrainType kType = GrainType::Observation;

  std::string observer_id;
  std::string observer_type;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<std::string> observer_model;
  std::optional<ObservationMode> observation_mode;
  std::optional<ObservationScope> observation_scope;

  Observation(std::string observer_id, std::string observer_type);

  Observation& with_subject(std::string s) & { return set(subject, std::move(s)); }
  Observation& with_object(std::string o) & { return set(object, std::move(o)); }
  // Inside this overload the object is an lvalue, so the inner call picks the & version; returning
  // by value keeps a chain on a temporary from ending in a dangling reference.
  Observation with_subject(std::string s) && { return std::move(with_subject(std::move(s))); }
  Observation with_object(std::string o) && { return std::move(with_object(std::move(o))); }

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
