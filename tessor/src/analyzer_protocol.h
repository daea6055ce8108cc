#pragma once
// The external analyzer command's protocol as the engine speaks it: the two
// requests it writes to the program's standard input and the two replies it
// reads from its standard output.
//
// Requests are compact JSON written by hand, members in protocol order (not
// in key order), with no trailing newline: a program may compare them byte
// for byte.
//
// Replies are a foreign program's output and so hostile input. A reply is
// read whole or not at all: not JSON, text after the value, a member given
// twice, a member of the wrong JSON type (null included) or a positional
// array longer than its record make it invalid, and the caller then treats
// it as the empty reply. Members of unknown names are ignored. Each record
// may also be written as an array of its members' values in declaration
// order, with members left off the end counting as missing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/model.h"

namespace tessor {

// At most this many grains go into one analyze request.
inline constexpr size_t kAnalyzeGrainLimit = 2000;
// The grain types an analyze request carries, read in this order.
inline constexpr std::array<std::string_view, 5> kAnalyzeGrainTypes = {"fact", "observation", "tool", "skill",
                                                                       "goal"};
// The whole probe request: 34 bytes.
inline constexpr std::string_view kAnalyzerProbeRequest = R"({"tessor_analyzer":1,"op":"probe"})";

// The program's identity; a missing member is empty.
struct ProbeReply {
  std::string id;
  std::string title;
  std::string description;

  bool operator==(const ProbeReply&) const = default;
};

// One finding; every member optional (empty, or 0 for the numbers).
struct ExternalFinding {
  std::string summary;
  std::string target;
  std::string severity;
  std::vector<std::string> evidence;
  std::string guidance;
  double confidence = 0.0;
  double importance = 0.0;

  bool operator==(const ExternalFinding&) const = default;
};

struct AnalyzeReply {
  std::vector<ExternalFinding> findings;

  bool operator==(const AnalyzeReply&) const = default;
};

// {"tessor_analyzer":1,"op":"analyze","now_ms":..,["watermark_ms":..,]"grains":[..]}
// Each grain: hash, grain_type, namespace, created_at_ms, valid_to_ms and
// superseded_by (each left out when absent), fields (keys in byte order).
std::string analyze_request(int64_t now_ms, std::optional<int64_t> watermark_ms,
                            std::span<const GrainRecord> grains);

// A reply read from the program's whole output, Unicode White_Space trimmed
// at both ends first; none when it is not a valid reply.
std::optional<ProbeReply> parse_probe_reply(std::string_view output);
std::optional<AnalyzeReply> parse_analyze_reply(std::string_view output);

}  // namespace tessor
