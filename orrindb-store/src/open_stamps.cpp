/*
 * Reads the option stamps of a memory file's meta rows and settles them against the options given
 * at open. read_declared passes the rows through the parsers, and reconcile then picks the
 * effective values and collects warnings. relation_stamp writes the form that parse_relation_stamp
 * reads back. The functions share no state, and a stamp that fails to parse ends up as an empty
 * optional, just like a missing row.
 */
#include "orrindb-store/src/open_stamps.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace orrindb_store {

namespace {

const char* on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

std::optional<std::set<std::string>> parse_relation_stamp(std::string_view text) {
  // The parser keeps its own stack: deep nesting in a hostile stamp costs
  // memory, not the call stack, and any fault is a discarded value.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A discarded parse is not an array either, so this one test covers broken JSON too.
  if (!j.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& item : j) {
    // One item that is no text rejects the whole stamp: ["knows",3] gives nothing, not {"knows"}.
    // An empty array is a declared empty set.
    if (!item.is_string()) return std::nullopt;
    out.insert(item.get_ref<const std::string&>());
  }
  return out;
}

std::optional<uint64_t> parse_embedding_dim(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed first: "+384" gives 384, "++384" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Stopping before the end means trailing text, as in "384x"; a number over 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

DeclaredOptions read_declared(const MetaMap& meta) {
  DeclaredOptions d;
  if (auto it = meta.find("text_index"); it != meta.end()) d.text_index = it->second == "1";
  if (auto it = meta.find("entity_relations"); it != meta.end()) d.entity_relations = parse_relation_stamp(it->second);
  auto model = meta.find("embedding_model");
  auto dim = meta.find("embedding_dim");
  // A model without a readable dimension, or the reverse, declares no embedding.
  if (model != meta.end() && dim != meta.end()) {
    if (auto n = parse_embedding_dim(dim->second)) d.embedding = DeclaredEmbedding{model->second, *n};
  }
  return d;
}

std::string relation_stamp(const std::set<std::string>& relations) {
  std::string out = "[";
  for (const auto& r : relations) {
    if (out.size() > 1) out += ',';
    // Ill-formed UTF-8 in a caller's relation is replaced, not thrown over.
    out += nlohmann::json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

EffectiveOptions reconcile(const DeclaredOptions& declared, const std::optional<OrrinDbOptions>& options) {
  EffectiveOptions e;
  // Without explicit options the file's stamps win and the defaults fill the gaps, so nothing can
  // conflict or warn.
  if (!options) {
    e.text_index = declared.text_index.value_or(true);
    e.entity_relations = declared.entity_relations.value_or(default_entity_relations());
    return e;
  }
  e.text_index = options->text_index;
  e.entity_relations = options->entity_relations;
  // An undeclared option never warns; only a declared value that differs does.
  if (declared.text_index && *declared.text_index != e.text_index) {
    e.warnings.push_back(fmt::format(
        "file declared text_index={}; explicit open changed it to {} (re-stamped) — grains written under the old "
        "setting keep their old indexing",
        on_off(*declared.text_index), on_off(e.text_index)));
  }
  if (declared.entity_relations && *declared.entity_relations != e.entity_relations) {
    e.warnings.push_back(
        "file-declared entity_relations differ from explicit options (re-stamped) — OSP rows indexed under the old "
        "set are unchanged");
  }
  return e;
}

}  // namespace orrindb_store
