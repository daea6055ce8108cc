#include "tessor/src/model.h"

#include <fmt/format.h>

#include "tessor/src/unicode_text.h"

namespace tessor {

namespace {

template <size_t N>
std::optional<std::string_view> first_text(const FieldMap& fields, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    auto it = fields.find(name);
    if (it != fields.end() && it->second.is_string()) return it->second.text();
  }
  return std::nullopt;
}

}  // namespace

bool operator==(const GrainRecord& a, const GrainRecord& b) {
  return a.hash == b.hash && a.grain_type == b.grain_type && a.namespace_ == b.namespace_ &&
         a.created_at_ms == b.created_at_ms && a.valid_to_ms == b.valid_to_ms && a.superseded_by == b.superseded_by &&
         a.fields == b.fields;
}

GrainRecord make_record(std::string_view hash, std::string_view grain_type, std::string_view namespace_,
                        int64_t created_at_ms, const JsonMap& fields, std::optional<std::string_view> superseded_by) {
  RecordStorage buffer = RecordStorage::make();
  GrainRecord r;
  r.hash = buffer->c_text(hash);
  r.grain_type = buffer->c_text(grain_type);
  r.namespace_ = buffer->packed_text(namespace_);
  r.created_at_ms = created_at_ms;
  if (superseded_by) r.superseded_by = buffer->c_text(*superseded_by);
  r.fields = buffer->fields(fields);
  r.storage = std::move(buffer);
  return r;
}

std::optional<std::string_view> GrainRecord::text_field(std::string_view name) const {
  return first_text<1>(fields, {name});
}

std::optional<std::string_view> GrainRecord::goal_state() const {
  return first_text<2>(fields, {"goal_state", "state"});
}

std::optional<std::string_view> GrainRecord::skill_name() const {
  return first_text<2>(fields, {"name", "skill_name"});
}

std::optional<std::string_view> GrainRecord::tool_name() const {
  return first_text<2>(fields, {"tool_name", "name"});
}

std::optional<std::string_view> GrainRecord::tool_content() const {
  return first_text<5>(fields, {"tool_content", "content", "result", "error", "body"});
}

std::optional<double> GrainRecord::skill_proficiency() const {
  for (std::string_view name : {"proficiency", "confidence"}) {
    auto it = fields.find(name);
    if (it != fields.end() && it->second.is_number()) return it->second.get<double>();
  }
  return std::nullopt;
}

Result<TargetRef> TargetRef::parse(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return Err(ErrorKind::InvalidTargetRef, fmt::format("missing scheme in {}", quoted_form(text)));
  std::string_view scheme = text.substr(0, colon);
  std::string_view opaque = text.substr(colon + 1);
  if (scheme.empty() || opaque.empty())
    return Err(ErrorKind::InvalidTargetRef, fmt::format("empty scheme or opaque in {}", quoted_form(text)));
  static constexpr std::string_view kSchemes[] = {"doc", "host", "grain", "query", "entity", "template"};
  for (std::string_view known : kSchemes)
    if (known == scheme) return TargetRef{std::string(scheme), std::string(opaque)};
  return Err(ErrorKind::InvalidTargetRef, fmt::format("unknown scheme {} in {}", quoted_form(scheme), quoted_form(text)));
}

std::string_view TargetRef::target_class(std::string_view scheme) {
  if (scheme == "doc") return "prompt";
  if (scheme == "grain" || scheme == "entity") return "memory";
  if (scheme == "query" || scheme == "template") return "query";
  return "host";
}

std::string_view severity_name(Severity s) { return kSeverityNames[static_cast<size_t>(s)]; }
std::string_view action_kind_name(ActionKind a) { return kActionKindNames[static_cast<size_t>(a)]; }

std::optional<Severity> severity_from_name(std::string_view name) {
  for (size_t i = 0; i < kSeverityNames.size(); ++i)
    if (kSeverityNames[i] == name) return static_cast<Severity>(i);
  return std::nullopt;
}

Decoded<Severity> decode_severity(const JsonNode& node) {
  auto i = decode_enum(node, kSeverityNames);
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<Severity>(*i);
}

Decoded<ActionKind> decode_action_kind(const JsonNode& node) {
  auto i = decode_enum(node, kActionKindNames);
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<ActionKind>(*i);
}

Json Origin::to_json() const {
  switch (kind) {
    case Kind::Builtin: return Json{{"kind", "builtin"}};
    case Kind::Command: return Json{{"kind", "command"}, {"id", id}};
    case Kind::Llm: return Json{{"kind", "llm"}, {"model", model}};
  }
  return Json{{"kind", "builtin"}};
}

namespace {

constexpr std::array<std::string_view, 3> kOriginKinds = {"builtin", "command", "llm"};

Decoded<Origin::Kind> origin_kind(const JsonNode& node) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "variant identifier"));
  for (size_t i = 0; i < kOriginKinds.size(); ++i)
    if (kOriginKinds[i] == node.text) return static_cast<Origin::Kind>(i);
  return std::unexpected(unknown_variant(node.text, kOriginKinds, node.offset));
}

}  // namespace

Decoded<Origin> decode_origin(const JsonNode& node) {
  if (node.is_array()) {
    if (node.items.empty()) return std::unexpected(missing_field("kind", node.end_offset));
    auto kind = origin_kind(node.items[0]);
    if (!kind) return std::unexpected(std::move(kind).error());
    size_t rest = node.items.size() - 1;
    if (*kind == Origin::Kind::Builtin) {
      if (rest != 0) return std::unexpected(invalid_length(rest, "0 elements in sequence", node.end_offset));
      return Origin::builtin();
    }
    std::string_view variant = *kind == Origin::Kind::Command ? "Command" : "Llm";
    if (rest == 0)
      return std::unexpected(invalid_length(
          0, fmt::format("struct variant Origin::{} with 1 element", variant), node.end_offset));
    auto text = decode_string(node.items[1]);
    if (!text) return std::unexpected(std::move(text).error());
    if (rest > 1) return std::unexpected(invalid_length(rest, "1 element in sequence", node.end_offset));
    return *kind == Origin::Kind::Command ? Origin::command(std::move(*text)) : Origin::llm(std::move(*text));
  }
  if (!node.is_object()) return std::unexpected(invalid_type(node, "internally tagged enum Origin"));
  // The tag first; the other members are the variant's.
  const JsonNode* kind_node = nullptr;
  for (size_t i = 0; i < node.items.size(); ++i) {
    if (node.keys[i] != "kind") continue;
    if (kind_node) return std::unexpected(duplicate_field("kind", node.key_offsets.empty() ? kNoOffset : node.key_offsets[i]));
    kind_node = &node.items[i];
  }
  if (!kind_node) return std::unexpected(missing_field("kind", node.end_offset));
  auto kind = origin_kind(*kind_node);
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == Origin::Kind::Builtin) return Origin::builtin();
  std::string_view member = *kind == Origin::Kind::Command ? "id" : "model";
  static constexpr std::string_view kIdField[] = {"id"};
  static constexpr std::string_view kModelField[] = {"model"};
  RecordShape shape{*kind == Origin::Kind::Command ? "variant Origin::Command" : "variant Origin::Llm",
                    *kind == Origin::Kind::Command ? std::span<const std::string_view>(kIdField)
                                                   : std::span<const std::string_view>(kModelField)};
  std::string text;
  auto visit = visit_record(node, shape, [&](size_t, const JsonNode& v) -> DecodeStatus {
    auto s = decode_string(v);
    if (!s) return std::unexpected(std::move(s).error());
    text = std::move(*s);
    return {};
  });
  if (!visit) return std::unexpected(std::move(visit).error());
  if (!visit->has(0)) return std::unexpected(missing_field(member, node.end_offset));
  return *kind == Origin::Kind::Command ? Origin::command(std::move(text)) : Origin::llm(std::move(text));
}

}  // namespace tessor
