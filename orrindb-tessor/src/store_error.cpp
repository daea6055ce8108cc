/*
 * Flattens a store error to text; its code survives only there.
 */
#include "orrindb-tessor/src/store_error.h"

namespace orrindb_tessor {

tessor::Error we(const orrindb_core::OrrinDbError& error) {
  return tessor::Error(tessor::ErrorKind::Substrate, error.to_string());
}

}  // namespace orrindb_tessor
