#pragma once
// The requests the engine sends to a language model: one compact JSON object
// each, its keys in a fixed order ("tessor" 1 and "op" first), strings with
// only the escapes JSON needs and everything else, non-ASCII included, as
// UTF-8. The byte layout is the protocol, so a command that compares
// requests byte for byte sees the same text every time.
//
// Every request but the probe carries one of four fixed instruction texts.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/recommendation.h"

namespace tessor::llm {

// Exactly these 25 bytes.
inline constexpr std::string_view kProbeRequest = R"({"tessor":1,"op":"probe"})";

extern const std::string_view kDiscoverInstructions;  // 1055 bytes
extern const std::string_view kGroundInstructions;    // 614 bytes
extern const std::string_view kVerifyInstructions;    // 1100 bytes
extern const std::string_view kEnrichInstructions;    // 191 bytes

// One finding as the model sees it: {"analyzer","summary","target","severity"}.
struct FindingBrief {
  std::string analyzer;
  std::string summary;  // rendered
  std::string target;
  std::string severity;  // "info", "low", "medium" or "high"

  static FindingBrief of(const Recommendation& rec);
  bool operator==(const FindingBrief&) const = default;
};

// One grain of the evidence bundle: {"hash","grain_type","text"}.
struct EvidenceItem {
  std::string hash;
  std::string grain_type;
  std::string text;
  bool operator==(const EvidenceItem&) const = default;
};

// A claim to ground: {"id","claim","evidence"}; evidence always written.
struct GroundItem {
  uint64_t id = 0;
  std::string claim;
  std::vector<EvidenceItem> evidence;
};

// A finding to verify: {"id","summary","target","evidence"}.
struct VerifyItem {
  uint64_t id = 0;
  std::string summary;
  std::string target;
  std::vector<EvidenceItem> evidence;
};

// The discover and enrich requests. The four lists are written only when
// they are not empty, in the order findings, evidence, rejected, approved.
struct LlmRequest {
  uint8_t tessor = 1;
  std::string op;
  std::string instructions;
  std::vector<FindingBrief> findings;
  std::vector<EvidenceItem> evidence;
  std::vector<std::string> rejected;
  std::vector<std::string> approved;

  static LlmRequest discover();  // op and instructions set
  static LlmRequest enrich();
  std::string to_json() const;
};

// {"tessor":1,"op":"ground","instructions":...,"claims":[...]}
std::string ground_request(std::span<const GroundItem> claims);
// {"tessor":1,"op":"verify","instructions":...,"findings":[...]}
std::string verify_request(std::span<const VerifyItem> findings);

}  // namespace tessor::llm
