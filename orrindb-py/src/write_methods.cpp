/*
 * Stores what Python passes in as new grains. The arguments and any JSON text are parsed and given
 * a namespace while the interpreter lock is held; the storing then runs inside without_gil on
 * plain C++ values. add, add_fact and record_tool_call end in one grain type name and one field
 * object for the memory to add, add_batch hands over a checked list of such pairs, and remember
 * gives the store an observation text together with fact drafts.
 */
#include "orrindb-py/src/write_methods.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "orrindb-cal/src/value_reader.h"
#include "orrindb-py/src/binding.h"

namespace orrindb_py {

using orrindb_core::Json;

namespace {

// Hash texts as a JSON list.
Json hash_array(const std::vector<orrindb_core::Hash>& hashes) {
  // Starts as an array so that an empty list is written as [] and not as null.
  Json list = Json::array();
  for (const auto& h : hashes) list.push_back(h.to_string());
  return list;
}

}  // namespace

// Keeps a namespace the fields already carry, whatever its value. `fields` must be a JSON object:
// assigning by key to an array or a string would throw, so callers check the shape first.
void default_namespace(Json& fields, const std::string& ns) {
  if (!fields.contains("namespace")) fields["namespace"] = ns;
}

PyObject* add(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.add", args, kwargs, {"grain_type", "fields_json", "ns"}, 2);
  const std::string grain_type = a.text(0);
  const std::string fields_json = a.text(1);
  const auto ns = a.optional_text(2);
  if (!a.ok()) return nullptr;
  auto fields = orrindb_cal::read_json_object(fields_json);
  if (!fields) return raise_value_error(fields.error());
  default_namespace(*fields, ns.value_or(memory.ns()));
  return to_python(without_gil([&] { return memory.add(grain_type, *fields); }));
}

PyObject* add_fact(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.add_fact", args, kwargs, {"subject", "relation", "object", "confidence", "ns", "idempotent"}, 3);
  Json fields = Json::object();
  // Arguments go into the object before they are known to be good; if one fails, the check below
  // returns and the object is dropped.
  fields["subject"] = a.text(0);
  fields["relation"] = a.text(1);
  fields["object"] = a.text(2);
  const double confidence = a.real_or(3, 0.9);
  const auto ns = a.optional_text(4);
  const bool idempotent = a.flag_or(5, false);
  if (!a.ok()) return nullptr;
  // JSON has no infinity or NaN: such a confidence goes as null, and grain
  // building decides.
  fields["confidence"] = std::isfinite(confidence) ? Json(confidence) : Json(nullptr);
  fields["namespace"] = ns.value_or(memory.ns());
  return to_python(without_gil([&] {
    // add_if_novel takes the same fields, so the flag changes nothing but which of the two calls
    // stores the fact.
    return idempotent ? memory.add_if_novel("fact", fields) : memory.add("fact", fields);
  }));
}

PyObject* add_batch(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.add_batch", args, kwargs, {"grains_json", "ns"}, 1);
  const std::string grains_json = a.text(0);
  const auto ns = a.optional_text(1);
  if (!a.ok()) return nullptr;
  auto grains = orrindb_cal::read_json_array(grains_json);
  if (!grains) return raise_value_error(grains.error());
  const std::string& default_ns = ns ? *ns : memory.ns();
  std::vector<std::pair<std::string, Json>> items;
  items.reserve(grains->size());
  // The whole list is checked before anything is stored: a bad third entry raises "grain 2: ..."
  // (counted from 0) and the first two are not added either.
  for (size_t i = 0; i < grains->size(); ++i) {
    const Json& entry = (*grains)[i];
    const Json* type = nullptr;
    if (entry.is_object()) {
      auto it = entry.find("grain_type");
      // "type" is looked at just when "grain_type" is absent. A "grain_type" that is there but is
      // not a string is refused, even if a usable "type" stands beside it.
      if (it == entry.end()) it = entry.find("type");
      if (it != entry.end()) type = &*it;
    }
    if (type == nullptr || !type->is_string())
      return raise_value_error("grain " + std::to_string(i) + ": missing 'grain_type'");
    // The entry is known to be an object here, because `type` stays null for anything else.
    auto fields = entry.find("fields");
    if (fields == entry.end() || !fields->is_object())
      return raise_value_error("grain " + std::to_string(i) + ": missing 'fields' object");
    Json copy = *fields;
    default_namespace(copy, default_ns);
    items.emplace_back(type->get<std::string>(), std::move(copy));
  }
  auto hashes = without_gil([&] { return memory.add_batch(items); });
  if (!hashes) return raise_value_error(hashes.error());
  return to_python(hash_array(*hashes).dump());
}

namespace {

// A proposed fact as remember's facts_json gives it: a text that is missing
// or not a string is empty, a confidence that is not a number is 0.8. No
// entry is refused here; the store decides about what it is given.
orrindb_store::FactDraft fact_draft(const Json& entry) {
  orrindb_store::FactDraft d;
  // Set before the shape check, so an entry that is not an object also comes out with 0.8 and
  // three empty texts.
  d.confidence = 0.8;
  if (!entry.is_object()) return d;
  auto text = [&](const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  d.subject = text("subject");
  d.relation = text("relation");
  d.object = text("object");
  // Integers count as numbers too: a confidence of 1 is read as 1.0.
  if (auto it = entry.find("confidence"); it != entry.end() && it->is_number()) d.confidence = it->get<double>();
  return d;
}

}  // namespace

PyObject* remember(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.remember", args, kwargs, {"content", "facts_json", "observer", "ns"}, 1);
  const std::string content = a.text(0);
  const auto facts_json = a.optional_text(1);
  const std::string observer = a.text_or(2, "python");
  const auto ns = a.optional_text(3);
  if (!a.ok()) return nullptr;
  // Stays empty when no facts_json is given, so the content is then passed to the store without
  // any drafts.
  std::vector<orrindb_store::FactDraft> drafts;
  if (facts_json) {
    auto list = orrindb_cal::read_json_array(*facts_json);
    if (!list) return raise_value_error(list.error());
    drafts.reserve(list->size());
    for (const Json& entry : *list) drafts.push_back(fact_draft(entry));
  }
  const std::string& space = ns ? *ns : memory.ns();
  auto stored = without_gil([&] {
    return memory.with_store([&](orrindb_store::OrrinDB& store) {
      // The store asks for facts through a callback that receives text. This one ignores the text
      // and returns a copy of the drafts parsed earlier, so it needs no Python object and can run
      // under the store mutex without the interpreter lock.
      return store.remember(space, content, observer, [&](std::string_view) { return drafts; });
    });
  });
  if (!stored) return raise_value_error(stored.error());
  Json out = Json::object();
  out["facts"] = hash_array(stored->facts);
  out["observation"] = stored->observation.to_string();
  return to_python(out.dump());
}

PyObject* record_tool_call(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.record_tool_call", args, kwargs, {"name", "result", "is_error", "thread"}, 2);
  Json fields = Json::object();
  fields["tool_name"] = a.text(0);
  fields["content"] = a.text(1);
  fields["is_error"] = a.flag_or(2, false);
  const auto thread = a.optional_text(3);
  if (!a.ok()) return nullptr;
  // The method has no `ns` argument, so the memory's own namespace is used directly.
  fields["namespace"] = memory.ns();
  // Without a thread the member is left out altogether, not written as null.
  if (thread) fields["session_id"] = *thread;
  return to_python(without_gil([&] { return memory.add("tool", fields); }));
}

}  // namespace orrindb_py
