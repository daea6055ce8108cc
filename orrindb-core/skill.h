#pragma once
// A capability, how to apply it and how well its holder masters it. The
// proficiency is the common confidence; it is stored a second time, as
// "prof", for a skill with a holder or a practice count.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-core/grain.h"
#include "orrindb-core/json_records.h"

namespace orrindb_core {

class Skill final : public Grain<Skill> {
 public:
  static constexpr GrainType kType = GrainType::Skill;

  std::string name;
  std::string description;
  std::optional<std::string> instructions;
  std::optional<std::string> when_to_use;
  std::optional<std::string> version;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> resources;
  std::vector<std::string> dependencies;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  std::optional<std::string> domain;
  std::optional<std::string> holder_did;
  std::optional<uint32_t> practice_count;
  std::optional<int64_t> last_practiced_at;
  std::vector<SkillStrategy> strategies;
  std::optional<bool> transferable;

  Skill(std::string name, std::string description);

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
