/*
 * Turns a model's reply text into typed records, one list per kind of request, and reads the model
 * name out of a probe reply. Each parse function gives read_list the name of its one list member
 * and a decoder for a single element; read_list trims the text, parses it, visits the outer record
 * and runs the decoder over the elements. A failure at any of these steps becomes an empty vector,
 * so a caller cannot tell an unreadable list reply from one that lists nothing. read_probe differs
 * in handing the error text back.
 */
#include "tessor/src/llm_reply.h"

#include <utility>

#include "tessor/src/json_decode.h"
#include "tessor/src/unicode_text.h"

namespace tessor::llm {

namespace {

// The visitor gets an index into kFields, so the names and the case numbers must change together.
// The order is also the wire format of a record sent as an array: ["s","t"] fills summary and
// target and leaves confidence at 0.0.
Decoded<LlmDraft> decode_draft(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"summary", "target", "guidance", "evidence", "confidence"};
  static const RecordShape kShape{"LlmDraft", kFields};
  LlmDraft d;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(d.summary, decode_string(v));
      case 1: return assign(d.target, decode_string(v));
      case 2: return assign(d.guidance, decode_string(v));
      case 3: return assign(d.evidence, decode_string_list(v));
      default: return assign(d.confidence, decode_f64(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return d;
}

Decoded<GroundResult> decode_ground_result(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"id", "supported", "reason"};
  static const RecordShape kShape{"GroundResult", kFields};
  GroundResult r;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(r.id, decode_u64(v));
      case 1: return assign(r.supported, decode_bool(v));
      // The default branch stands for index 2, so a name appended to kFields without a case of its
      // own would be decoded into reason.
      default: return assign(r.reason, decode_string(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return r;
}

Decoded<VerifyResult> decode_verify_result(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"id", "keep", "confidence", "reason"};
  static const RecordShape kShape{"VerifyResult", kFields};
  VerifyResult r;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(r.id, decode_u64(v));
      case 1: return assign(r.keep, decode_bool(v));
      // The number is taken as decoded, without a range check; verify_drafts clamps it before use.
      case 2: return assign(r.confidence, decode_f64(v));
      default: return assign(r.reason, decode_string(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return r;
}

Decoded<EnrichNote> decode_enrich_note(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"target", "guidance"};
  static const RecordShape kShape{"EnrichNote", kFields};
  EnrichNote n;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    return field == 0 ? assign(n.target, decode_string(v)) : assign(n.guidance, decode_string(v));
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return n;
}

// A response record with a single list member; any failure is an empty list.
template <class T>
std::vector<T> read_list(std::string_view reply, std::string_view record, const std::string_view& member,
                         Decoded<T> (*item)(const JsonNode&)) {
  auto node = read_json_text(trim_white_space(reply));
  if (!node) return {};
  const RecordShape shape{record, std::span(&member, 1)};
  std::vector<T> out;
  auto visit = visit_record(*node, shape, [&](size_t, const JsonNode& v) -> DecodeStatus {
    // One element that fails to decode fails the list, and with it the visit.
    return assign(out, decode_list<T>(v, item));
  });
  // out may already be filled when the visit fails, for instance on a second key of the same name,
  // so it is dropped here and not returned.
  if (!visit) return {};
  return out;
}

constexpr std::string_view kRecommendations = "recommendations";
constexpr std::string_view kResults = "results";
constexpr std::string_view kNotes = "notes";
constexpr std::string_view kModel = "model";

}  // namespace

std::vector<LlmDraft> parse_discover(std::string_view reply) {
  return read_list<LlmDraft>(reply, "DiscoverResponse", kRecommendations, decode_draft);
}

std::vector<GroundResult> parse_ground(std::string_view reply) {
  return read_list<GroundResult>(reply, "GroundResponse", kResults, decode_ground_result);
}

std::vector<VerifyResult> parse_verify(std::string_view reply) {
  return read_list<VerifyResult>(reply, "VerifyResponse", kResults, decode_verify_result);
}

std::vector<EnrichNote> parse_enrich(std::string_view reply) {
  return read_list<EnrichNote>(reply, "EnrichResponse", kNotes, decode_enrich_note);
}

std::expected<std::string, std::string> read_probe(std::string_view reply) {
  // The shape is built once and reused, so the name it spans has to outlive every call, which the
  // namespace-scope kModel does.
  static const RecordShape kShape{"ProbeResponse", std::span(&kModel, 1)};
  return decode_text<std::string>(trim_white_space(reply), [](const JsonNode& node) -> Decoded<std::string> {
    // Stays empty when the reply has no model key, which makes "" a success and not an error.
    std::string model;
    auto visit = visit_record(node, kShape, [&](size_t, const JsonNode& v) { return assign(model, decode_string(v)); });
    if (!visit) return std::unexpected(std::move(visit).error());
    return model;
  });
}

}  // namespace tessor::llm
