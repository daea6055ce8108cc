/*
 * Holds a reasoning whose fields may all be missing, so a default one adds none of its own.
 */
#pragma once
// A chain of premises and a conclusion.
#include <optional>
#include <string>
#include <vector>

#include "orrindb-core/grain.h"

namespace orrindb_core {

class Reasoning final : public Grain<Reasoning> {
 public:
  static constexpr GrainType kType = GrainType::Reasoning;

  // Empty means absent here: an empty list leaves no trace in the stored grain.
  std::vector<std::string> premises;
  std::optional<std::string> conclusion;
  std::optional<std::string> inference_method;
  std::vector<std::string> alternatives_considered;
  std::optional<std::string> thinking_content;
  std::optional<bool> thinking_redacted;

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
