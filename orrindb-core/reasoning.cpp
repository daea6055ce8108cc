/*
 * Writes a reasoning's own fields into the grain map, skipping empty lists and unset optionals.
 */
#include "orrindb-core/reasoning.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/record_fields.h"

namespace orrindb_core {

void Reasoning::write_fields(GrainMap& m) const {
  put_texts_unless_empty(m, key("premises"), premises);
  put_text(m, key("conclusion"), conclusion);
  put_text(m, key("inference_method"), inference_method);
  put_texts_unless_empty(m, key("alternatives_considered"), alternatives_considered);
  put_text(m, key("thinking_content"), thinking_content);
  // A value set to false is still written; only an unset one is left out.
  put_bool(m, key("thinking_redacted"), thinking_redacted);
}

}  // namespace orrindb_core
