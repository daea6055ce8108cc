#pragma once
// The engine's read access to the memory. The store adapter implements it
// over an open memory; analyzers see it through their analysis context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/error.h"
#include "tessor/src/grain_spec.h"
#include "tessor/src/model.h"

namespace tessor {

struct GrainSelection {
  std::optional<int64_t> since_ms;  // records created before it are left out
  bool exclude_derived = false;     // leave out grains another fetched grain derives from
};

struct SubstrateCapabilities {
  bool forks = false;
  bool telemetry = false;
  bool embeddings = false;
};

// One entity with more than one live head.
struct HeadGroup {
  std::string entity;               // "{subject}/{relation}"
  std::vector<std::string> hashes;  // lower-case hex, in the store's order
};

struct GrainAccess {
  std::string hash;
  int64_t recall_count = 0;
  int64_t last_ms = 0;
};

struct QueryUsage {
  std::string sample;
  int64_t run_count = 0;
  int64_t empty_count = 0;
  int64_t sum_results = 0;
  int64_t last_ms = 0;
};

struct TelemetryView {
  std::vector<GrainAccess> access;
  std::vector<QueryUsage> queries;
  int64_t budget_samples = 0;
  int64_t budget_overflows = 0;
};

class SubstrateRead {
 public:
  virtual ~SubstrateRead() = default;
  virtual SubstrateCapabilities capabilities() const = 0;
  // Grains of one type ("fact", "event", "tool", "observation", "goal",
  // "skill" or "recommendation"), of one namespace or of all.
  virtual Result<std::vector<GrainRecord>> grains_of_type(std::string_view grain_type,
                                                          std::optional<std::string_view> namespace_,
                                                          const GrainSelection& selection) const = 0;
  virtual Result<std::optional<GrainRecord>> grain(std::string_view hash) const = 0;
  virtual Result<std::vector<HeadGroup>> heads(std::optional<std::string_view> namespace_) const = 0;
  // None when the memory records no telemetry.
  virtual Result<std::optional<TelemetryView>> telemetry(std::optional<std::string_view> namespace_) const = 0;
};

}  // namespace tessor
