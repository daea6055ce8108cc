/*
 * Holds three texts, all required by the constructor, and supplies the type tag and field writer
 * for the Grain base.
 */
#pragma once
// A statement: subject, relation, object.
#include <string>

#include "orrindb-core/grain.h"

namespace orrindb_core {

class Fact final : public Grain<Fact> {
 public:
  static constexpr GrainType kType = GrainType::Fact;

  std::string subject;
  std::string relation;
  std::string object;

  Fact(std::string subject, std::string relation, std::string object);

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
