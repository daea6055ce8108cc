/*
 * Holds the outcome of observers' voting as public members, which write_fields copies into a grain
 * map.
 */
#pragma once
// The agreement several observers reached.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-core/grain.h"

namespace orrindb_core {

class Consensus final : public Grain<Consensus> {
 public:
  static constexpr GrainType kType = GrainType::Consensus;

  std::vector<std::string> participating_observers;
  std::optional<double> threshold;
  // An unset count differs from 0: optional<int64_t>(0) says that nobody agreed, nullopt that no
  // count was given.
  std::optional<int64_t> agreement_count;
  std::optional<int64_t> dissent_count;
  std::vector<std::string> dissent_grains;
  std::optional<std::string> agreed_content;

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
