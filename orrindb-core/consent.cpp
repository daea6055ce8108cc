/*
 * Writes a consent into a grain map, where the subject is the one field put without a helper.
 */
#include "orrindb-core/consent.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/record_fields.h"

namespace orrindb_core {

Consent::Consent(std::string s) : subject_did(std::move(s)) {}

void Consent::write_fields(GrainMap& m) const {
  // Put unconditionally, so an empty subject_did still produces an entry, unlike an empty
  // witness_dids.
  m.put(key("subject_did")).text(subject_did);
  put_text(m, key("grantee_did"), grantee_did);
  put_text(m, key("scope"), scope);
  put_bool(m, key("is_withdrawal"), is_withdrawal);
  put_text(m, key("basis"), basis);
  put_text(m, key("jurisdiction"), jurisdiction);
  put_text(m, key("prior_consent"), prior_consent);
  put_texts_unless_empty(m, key("witness_dids"), witness_dids);
}

}  // namespace orrindb_core
