/*
 * Gives temporal types their lowercase names, with state as the fallback for a value outside the
 * enumerators.
 */
#include "orrindb-core/grain_common.h"

namespace orrindb_core {

std::string_view as_str(TemporalType t) {
  switch (t) {
    case TemporalType::State: return "state";
    case TemporalType::Event: return "event";
    case TemporalType::Interval: return "interval";
  }
  return "state";
}

}  // namespace orrindb_core
