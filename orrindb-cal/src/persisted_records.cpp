/*
 * Serialises one saved query or one user template to a JSON object by driving a JsonTextWriter
 * over a local string, which is then returned; each key call is followed by exactly one value, so
 * a new member has to add both.
 */
#include "orrindb-cal/src/persisted_records.h"

#include "orrindb-cal/src/ast_json.h"
#include "orrindb-cal/src/json_text.h"

namespace orrindb_cal {
namespace {

// An absent time becomes null, while a time of 0 is written as the number 0, so the two stay
// distinct.
void optional_time(JsonTextWriter& w, std::string_view key, const std::optional<uint64_t>& t) {
  w.key(key);
  if (t) w.unsigned_integer(*t);
  else w.null();
}

}  // namespace

std::string write_persisted_query(const PersistedQuery& q) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("body");
  w.string(q.body);
  w.key("description");
  w.string(q.description);
  w.key("params");
  w.begin_array();
  // write_json appends to a string, not to the writer, so embed supplies the string through which
  // each parameter becomes one array element.
  for (const QueryParam& p : q.params) w.embed([&](std::string& o) { write_json(o, p); });
  w.end_array();
  optional_time(w, "last_run_at", q.last_run_at);
  optional_time(w, "updated_at", q.updated_at);
  w.end_object();
  return out;
}

std::string write_persisted_template(const PersistedTemplate& t) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("source");
  w.string(t.source);
  w.key("description");
  w.string(t.description);
  w.key("parent");
  if (t.parent) w.string(*t.parent);
  else w.null();
  w.key("grain_types");
  w.begin_array();
  for (const std::string& g : t.grain_types) w.string(g);
  w.end_array();
  optional_time(w, "last_run_at", t.last_run_at);
  optional_time(w, "updated_at", t.updated_at);
  w.end_object();
  return out;
}

}  // namespace orrindb_cal
