#pragma once
// The indexing options a memory file declares in its meta table, and how
// they meet the options of an open. Stamps are the file's own text and may
// be anything: a malformed stamp counts as undeclared, never as an error.
//
//   "text_index"        "1" on; any other text off; no row undeclared
//   "entity_relations"  a JSON array of texts (duplicates count once)
//   "embedding_model"   the model name, together with
//   "embedding_dim"     an unsigned decimal that fits 64 bits, "+" allowed
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-store/src/store_options.h"

namespace orrindb_store {

struct DeclaredEmbedding {
  std::string model;
  uint64_t dim = 0;
  friend bool operator==(const DeclaredEmbedding&, const DeclaredEmbedding&) = default;
};

struct DeclaredOptions {
  std::optional<bool> text_index;
  std::optional<std::set<std::string>> entity_relations;
  std::optional<DeclaredEmbedding> embedding;
};

// The text rows of table meta, key to value.
using MetaMap = std::map<std::string, std::string, std::less<>>;

DeclaredOptions read_declared(const MetaMap& meta);
std::optional<std::set<std::string>> parse_relation_stamp(std::string_view text);
std::optional<uint64_t> parse_embedding_dim(std::string_view text);

// The stamp of a relation set: the texts in byte order as JSON strings,
// separated by commas without blanks: ["delegates_to","knows"].
std::string relation_stamp(const std::set<std::string>& relations);

// The options an open goes on with, and the warnings of changing what the
// file declared.
struct EffectiveOptions {
  bool text_index = true;
  std::set<std::string> entity_relations;
  std::vector<std::string> warnings;
};
EffectiveOptions reconcile(const DeclaredOptions& declared, const std::optional<OrrinDbOptions>& options);

}  // namespace orrindb_store
