#pragma once
// A graph of named steps.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-core/grain.h"

namespace orrindb_core {

struct WorkflowEdge {
  std::string src;
  std::string dst;
  std::optional<std::string> cond{};
  std::optional<uint32_t> max_cycles{};
  friend bool operator==(const WorkflowEdge&, const WorkflowEdge&) = default;
};

class Workflow final : public Grain<Workflow> {
 public:
  static constexpr GrainType kType = GrainType::Workflow;

  std::vector<std::string> nodes;
  std::vector<WorkflowEdge> edges;
  std::optional<std::string> trigger;
  // Names are stored exactly as held, in ascending byte order.
  std::map<std::string, std::string> bindings;
  std::map<std::string, uint32_t> retries;

  explicit Workflow(std::vector<std::string> nodes);

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
