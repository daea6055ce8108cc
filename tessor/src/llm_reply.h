#pragma once
// Reading a language model's replies. A reply is hostile text: the readers
// take it whole or not at all. White space (Unicode White_Space) around the
// one JSON value is allowed; prose or a Markdown code fence around it, a
// key given twice, a value of the wrong type (null included), a fractional
// or negative id or nesting deeper than 128 levels make the reply unreadable,
// and an unreadable reply is an empty list, never an error: one bad element
// discards the others too, since a half-read reply cannot be trusted.
//
// Each record is an object (unknown keys skipped, absent keys defaulted) or
// an array of its field values in declaration order (missing trailing
// values defaulted, extra ones unreadable).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessor::llm {

// A proposed finding of a discover reply; fields in declaration order.
struct LlmDraft {
  std::string summary;
  std::string target;
  std::string guidance;
  std::vector<std::string> evidence;  // grain hashes
  double confidence = 0.0;
  bool operator==(const LlmDraft&) const = default;
};

struct GroundResult {
  uint64_t id = 0;
  bool supported = false;
  std::string reason;
  bool operator==(const GroundResult&) const = default;
};

struct VerifyResult {
  uint64_t id = 0;
  bool keep = false;
  double confidence = 0.0;
  std::string reason;
  bool operator==(const VerifyResult&) const = default;
};

struct EnrichNote {
  std::string target;
  std::string guidance;
  bool operator==(const EnrichNote&) const = default;
};

// {"recommendations":[...]}, {"results":[...]}, {"results":[...]}, {"notes":[...]}.
std::vector<LlmDraft> parse_discover(std::string_view reply);
std::vector<GroundResult> parse_ground(std::string_view reply);
std::vector<VerifyResult> parse_verify(std::string_view reply);
std::vector<EnrichNote> parse_enrich(std::string_view reply);

// The "model" of a probe reply ("" when it names none), or the reader's
// error followed by " at line {} column {}" of the trimmed reply.
std::expected<std::string, std::string> read_probe(std::string_view reply);

}  // namespace tessor::llm
