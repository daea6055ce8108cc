/*
 * Puts a consensus into a grain map under keys made by key(), with both lists going through the
 * helper that skips empty ones.
 */
#include "orrindb-core/consensus.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/record_fields.h"

namespace orrindb_core {

void Consensus::write_fields(GrainMap& m) const {
  put_texts_unless_empty(m, key("participating_observers"), participating_observers);
  put_f64(m, key("threshold"), threshold);
  // Both counts are passed on as set, not checked against the list lengths.
  put_int(m, key("agreement_count"), agreement_count);
  put_int(m, key("dissent_count"), dissent_count);
  put_texts_unless_empty(m, key("dissent_grains"), dissent_grains);
  put_text(m, key("agreed_content"), agreed_content);
}

}  // namespace orrindb_core
