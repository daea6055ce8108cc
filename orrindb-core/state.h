#pragma once
// A snapshot of an agent's state. Its own context shares the stored key "ctx"
// with the common context; when both are set the common one is stored.
#include "orrindb-core/grain.h"

namespace orrindb_core {

class State final : public Grain<State> {
 public:
  static constexpr GrainType kType = GrainType::State;

  // Stored as given: entry names are not compacted.
  Json context;

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
