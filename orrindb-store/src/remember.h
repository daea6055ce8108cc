#pragma once
// What remember takes and gives: the facts an extractor proposes for a
// piece of content, and the hashes of what was stored.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/hash.h"

namespace orrindb_store {

// One fact proposed for a piece of content; the confidence is clamped to
// [0, 1] when the fact is stored.
struct FactDraft {
  std::string subject;
  std::string relation;
  std::string object;
  double confidence = 0.0;
};

// Turns the content into proposed facts; called at most once per remember.
using FactSource = std::function<std::vector<FactDraft>(std::string_view content)>;

struct Remembered {
  orrindb_core::Hash observation;
  std::vector<orrindb_core::Hash> facts;  // in the order the source gave them
};

}  // namespace orrindb_store
