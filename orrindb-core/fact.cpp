/*
 * Enters the three texts in the grain map, empty ones included; the map sorts by key, so the order
 * of calls is free.
 */
#include "orrindb-core/fact.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/grain_map.h"

namespace orrindb_core {

Fact::Fact(std::string s, std::string r, std::string o)
    : subject(std::move(s)), relation(std::move(r)), object(std::move(o)) {}

void Fact::write_fields(GrainMap& m) const {
  m.put(key("subject")).text(subject);
  m.put(key("relation")).text(relation);
  m.put(key("object")).text(object);
}

}  // namespace orrindb_core
