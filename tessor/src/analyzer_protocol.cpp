/*
 * Appends an analyze request piece by piece to one string, and turns a program's output into a
 * reply struct or nothing. Both reply parsers go through parse_reply, which trims, reads the JSON
 * and runs a record decoder. Each decoder gives visit_record a table of member names and a
 * callback that stores one member.
 */
#include "tessor/src/analyzer_protocol.h"

#include "tessor/src/json_decode.h"
#include "tessor/src/json_write.h"
#include "tessor/src/unicode_text.h"

namespace tessor {

namespace {

// The hash is written unconditionally and first, so each later member can carry its own leading
// comma and an absent valid_to_ms or superseded_by leaves no stray one.
void write_grain(std::string& out, const GrainRecord& g) {
  out += R"({"hash":)";
  write_json_string(out, g.hash());
  out += R"(,"grain_type":)";
  write_json_string(out, g.grain_type());
  out += R"(,"namespace":)";
  write_json_string(out, g.namespace_());
  out += R"(,"created_at_ms":)";
  out += std::to_string(g.created_at_ms());
  if (g.valid_to_ms()) {
    out += R"(,"valid_to_ms":)";
    out += std::to_string(*g.valid_to_ms());
  }
  if (g.superseded_by()) {
    out += R"(,"superseded_by":)";
    write_json_string(out, *g.superseded_by());
  }
  out += R"(,"fields":)";
  write_json_object(out, g.fields());
  out.push_back('}');
}

// The callback's index is the position in kFields, so the case labels must follow that order. It
// also fixes the array form: ["a","b"] sets id to a and title to b and leaves description empty.
Decoded<ProbeReply> decode_probe_reply(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"id", "title", "description"};
  static const RecordShape kShape{"ProbeReply", kFields};
  ProbeReply p;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(p.id, decode_string(v));
      case 1: return assign(p.title, decode_string(v));
      default: return assign(p.description, decode_string(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return p;
}

Decoded<ExternalFinding> decode_finding(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"summary",  "target",     "severity",  "evidence",
                                                 "guidance", "confidence", "importance"};
  static const RecordShape kShape{"ExternalFinding", kFields};
  ExternalFinding f;
  auto visit = visit_record(node, kShape, [&](size_t field, const JsonNode& v) -> DecodeStatus {
    switch (field) {
      case 0: return assign(f.summary, decode_string(v));
      case 1: return assign(f.target, decode_string(v));
      case 2: return assign(f.severity, decode_string(v));
      case 3: return assign(f.evidence, decode_string_list(v));
      case 4: return assign(f.guidance, decode_string(v));
      case 5: return assign(f.confidence, decode_f64(v));
      // The default branch stands for index 6, importance; a name appended to kFields without its
      // own case would land here too.
      default: return assign(f.importance, decode_f64(v));
    }
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return f;
}

Decoded<AnalyzeReply> decode_analyze_reply(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {"findings"};
  static const RecordShape kShape{"AnalyzeReply", kFields};
  AnalyzeReply r;
  // The index is ignored because the table has a single name.
  auto visit = visit_record(node, kShape, [&](size_t, const JsonNode& v) -> DecodeStatus {
    return assign(r.findings, decode_list<ExternalFinding>(v, decode_finding));
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  return r;
}

// The program may pad its answer with any white space, a final newline
// above all; what is left must be exactly one valid record.
template <class T, class F>
std::optional<T> parse_reply(std::string_view output, F&& decode) {
  auto node = read_json_text(trim_white_space(output));
  if (!node) return std::nullopt;
  auto v = decode(*node);
  // Bad JSON and a bad record both end as none, and the decoder's error text is dropped.
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::string analyze_request(int64_t now_ms, std::optional<int64_t> watermark_ms,
                            std::span<const GrainRecord> grains) {
  std::string out = R"({"tessor_analyzer":1,"op":"analyze","now_ms":)";
  out += std::to_string(now_ms);
  if (watermark_ms) {
    out += R"(,"watermark_ms":)";
    out += std::to_string(*watermark_ms);
  }
  out += R"(,"grains":[)";
  // Writes every grain it is given, without applying kAnalyzeGrainLimit; an empty span yields
  // "grains":[].
  for (size_t i = 0; i < grains.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_grain(out, grains[i]);
  }
  out += "]}";
  return out;
}

std::optional<ProbeReply> parse_probe_reply(std::string_view output) {
  return parse_reply<ProbeReply>(output, decode_probe_reply);
}

std::optional<AnalyzeReply> parse_analyze_reply(std::string_view output) {
  return parse_reply<AnalyzeReply>(output, decode_analyze_reply);
}

}  // namespace tessor
