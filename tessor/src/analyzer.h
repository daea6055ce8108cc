#pragma once
// The analyzer interface and what one analysis call sees of its pass.
#include <memory>
#include <string>
#include <vector>

#include "tessor/src/manifest.h"
#include "tessor/src/recommendation.h"
#include "tessor/src/substrate.h"

namespace tessor {

// One applied recommendation whose re-measured metric regressed.
struct OutcomeInput {
  std::string rec_hash;
  std::string target_ref;
  std::string metric;
  std::string unit;  // the further text outcome measurement fills
  double baseline = 0.0;
  double current = 0.0;

  bool operator==(const OutcomeInput&) const = default;
};

// Borrows everything; lives for one call of analyze.
struct AnalyzeCtx {
  int64_t now_ms = 0;
  std::optional<int64_t> watermark_ms;
  const SubstrateRead& substrate;
  const JsonMap& params;
  const std::vector<std::string>& namespaces;  // empty: all namespaces
  const std::vector<OutcomeInput>& outcomes;

  // One read without namespaces, else one per namespace in list order,
  // concatenated; the first error is returned and the records dropped.
  Result<std::vector<GrainRecord>> grains_of_type(std::string_view grain_type, const GrainSelection& selection) const;
  // The namespace to scope a read by: the one namespace when exactly one is
  // configured, otherwise none.
  std::optional<std::string_view> single_namespace() const;
};

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  virtual const AnalyzerManifest& manifest() const = 0;
  virtual Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const = 0;
};

using AnalyzerList = std::vector<std::unique_ptr<Analyzer>>;

}  // namespace tessor
