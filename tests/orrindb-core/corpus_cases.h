#pragma once
// Grains whose decoded entries are known: each is checked by the reader in
// the unit tests and, through the corpus, by the independent Python check.
#include <functional>
#include <string>
#include <vector>

#include "orrindb-core/grain_common.h"
#include "orrindb-core/serialize.h"

namespace grain_corpus {

struct Case {
  std::string name;
  std::function<orrindb_core::Result<orrindb_core::SerializedGrain>()> grain;
  // Every decoded entry, under full names.
  orrindb_core::Json expected;
};

const std::vector<Case>& cases();

}  // namespace grain_corpus
