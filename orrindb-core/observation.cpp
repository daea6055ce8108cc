/*
 * Names the two enumerations in lowercase text and writes an observation's own fields into the
 * grain map, where put_enum stores those names.
 */
#include "orrindb-core/observation.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/record_fields.h"

namespace orrindb_core {

std::string_view as_str(ObservationMode m) {
  switch (m) {
    case ObservationMode::Realtime: return "realtime";
    case ObservationMode::Batch: return "batch";
    case ObservationMode::Streaming: return "streaming";
  }
  // Reached only by a value that is no enumerator, such as one made by a cast. Without a default
  // case, compilers can warn about a new enumerator that lacks a name.
  return "realtime";
}

std::string_view as_str(ObservationScope s) {
  switch (s) {
    case ObservationScope::Private: return "private";
    case ObservationScope::Shared: return "shared";
    case ObservationScope::Public: return "public";
  }
  return "private";
}

Observation::Observation(std::string id, std::string type) : observer_id(std::move(id)), observer_type(std::move(type)) {}

void Observation::write_fields(GrainMap& m) const {
  // The two observer texts are put without a test; the five optionals below are skipped when
  // unset.
  m.put(key("observer_id")).text(observer_id);
  m.put(key("observer_type")).text(observer_type);
  put_text(m, key("subject"), subject);
  put_text(m, key("object"), object);
  put_text(m, key("observer_model"), observer_model);
  put_enum(m, key("observation_mode"), observation_mode);
  put_enum(m, key("observation_scope"), observation_scope);
}

}  // namespace orrindb_core
