/*
 * Writes a workflow's nodes, edges, trigger and named maps into the grain map. Nodes are written
 * even when empty, while empty edges, bindings and retries leave no key. Maps and arrays are
 * announced with their count, so the counts must agree with what follows.
 */
#include "orrindb-core/workflow.h"

#include "orrindb-core/field_key.h"
#include "orrindb-core/field_map.h"
#include "orrindb-core/record_fields.h"
#include "orrindb-text/utf8.h"

namespace orrindb_core {

namespace {

// Names are kept as held; one that is not well-formed UTF-8 is repaired so
// that the stored map stays readable (keys may then need re-sorting).
template <class M, class WriteValue>
void write_named(ValueWriter& w, const M& names, WriteValue write_value) {
  // Repair can change the byte order of names, so the order of the std::map can be relied on only
  // if every name is well-formed.
  bool well_formed = true;
  for (const auto& [k, v] : names) well_formed = well_formed && orrindb_text::is_valid_utf8(k);
  w.sorted_map(
      names, names.size(), well_formed,
      [](const auto& kv, std::string& owned) -> std::string_view {
        if (orrindb_text::is_valid_utf8(kv.first)) return kv.first;
        // The returned view points into the caller's `owned`; a local string would be destroyed on
        // return and leave it dangling.
        owned = orrindb_text::utf8_lossy(kv.first);
        return owned;
      },
      [&](const auto& kv) { write_value(kv.second); });
}

}  // namespace

Workflow::Workflow(std::vector<std::string> n) : nodes(std::move(n)) {}

void Workflow::write_fields(GrainMap& m) const {
  m.put("nodes").text_list(nodes);
  if (!edges.empty()) {
    ValueWriter& w = m.put("edges");
    w.array(edges.size());
    for (const auto& e : edges) {
      // Each has_value() adds 0 or 1: an edge with a condition and no cycle limit announces 2 + 1
      // + 0 = 3 entries. The keys below are written by hand in ascending order, so a new one needs
      // both its place and its share in this count.
      w.map(2 + e.cond.has_value() + e.max_cycles.has_value());
      if (e.cond) w.key("cond").text(*e.cond);
      w.key("dst").text(e.dst);
      if (e.max_cycles) w.key(compact_workflow_edge_field("max_cycles")).uint(*e.max_cycles);
      w.key("src").text(e.src);
    }
  }
  put_text(m, "trigger", trigger);
  if (!bindings.empty()) {
    ValueWriter& w = m.put(key("bindings"));
    write_named(w, bindings, [&w](const std::string& v) { w.text(v); });
  }
  if (!retries.empty()) {
    ValueWriter& w = m.put("retries");
    write_named(w, retries, [&w](uint32_t v) { w.uint(v); });
  }
}

}  // namespace orrindb_core
