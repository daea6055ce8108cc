/*
 * Writes a skill's own fields into the grain map under compact keys. Name and description are
 * written even when they are empty strings, and the proficiency comes from the common fields
 * instead of a member here.
 */
#include "orrindb-core/skill.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/record_fields.h"

namespace orrindb_core {

Skill::Skill(std::string n, std::string d) : name(std::move(n)), description(std::move(d)) {}

void Skill::write_fields(GrainMap& m) const {
  m.put(key("name")).text(name);
  m.put(key("description")).text(description);
  put_text(m, key("instructions"), instructions);
  put_text(m, key("when_to_use"), when_to_use);
  put_text(m, key("version"), version);
  put_texts_unless_empty(m, key("allowed_tools"), allowed_tools);
  put_texts_unless_empty(m, key("resources"), resources);
  put_texts_unless_empty(m, key("dependencies"), dependencies);
  put_texts_unless_empty(m, key("input_modalities"), input_modalities);
  put_texts_unless_empty(m, key("output_modalities"), output_modalities);
  put_text(m, key("domain"), domain);
  put_text(m, key("holder_did"), holder_did);
  // The optional is tested, not the number in it, so a practice count of 0 also stores the
  // proficiency.
  if (holder_did || practice_count) m.put(key("proficiency")).f64(common.confidence);
  put_uint(m, key("practice_count"), practice_count);
  put_int(m, key("last_practiced_at"), last_practiced_at);
  if (!strategies.empty()) {
    // The element count goes out first, so each strategy must then write exactly one value.
    ValueWriter& w = m.put(key("strategies"));
    w.array(strategies.size());
    for (const auto& s : strategies) s.write(w);
  }
  put_bool(m, key("transferable"), transferable);
}

}  // namespace orrindb_core
