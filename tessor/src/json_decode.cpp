/*
 * Decodes parsed JSON nodes into typed values, or into an error with a message and an offset. The
 * scalar decoders check the node's kind and then its range; the list, enum and record decoders
 * build on the same error makers. visit_record drives a record: it matches members to field
 * numbers, passes each to the caller's callback and notes which were seen. It does not complain of
 * absent fields; the returned visit lets the caller find them and word the error through
 * missing(). The first failure ends a record's decoding.
 */
#include "tessor/src/json_decode.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tessor/src/json_write.h"
#include "tessor/src/unicode_text.h"

namespace tessor {

std::string describe_value(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::Int: return fmt::format("integer `{}`", node.int_value);
    case JsonNode::Kind::UInt: return fmt::format("integer `{}`", node.uint_value);
    case JsonNode::Kind::Float: {
      // Plain decimal; a whole value keeps ".0" so it reads as a float.
      std::string s = format_plain_float(node.float_value);
      // Infinity and NaN get no ".0", since they are not decimal numbers; a finite 3 printed as
      // "3" becomes "3.0".
      if (std::isfinite(node.float_value) && s.find('.') == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case JsonNode::Kind::String: return "string " + quoted_form(node.text);
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "null";
}

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`". An empty list would leave "one
// of " with nothing after it, so the callers here handle that case first.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Used when the node is of the wrong kind; invalid_value is for a node of a fitting kind whose
// content is not acceptable, such as a number out of range.
DecodeError invalid_type(const JsonNode& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_value(node), expected), node.offset};
}

DecodeError invalid_value(const JsonNode& node, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_value(node), expected), node.offset};
}

DecodeError invalid_length(size_t length, std::string_view expected, size_t offset) {
  return {fmt::format("invalid length {}, expected {}", length, expected), offset};
}

DecodeError missing_field(std::string_view name, size_t offset) {
  return {fmt::format("missing field `{}`", name), offset};
}

DecodeError duplicate_field(std::string_view name, size_t offset) {
  return {fmt::format("duplicate field `{}`", name), offset};
}

DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names, size_t offset) {
  if (names.empty()) return {fmt::format("unknown variant `{}`, there are no variants", name), offset};
  return {fmt::format("unknown variant `{}`, expected {}", name, one_of(names)), offset};
}

namespace {

DecodeError unknown_field(std::string_view name, std::span<const std::string_view> names, size_t offset) {
  if (names.empty()) return {fmt::format("unknown field `{}`, there are no fields", name), offset};
  return {fmt::format("unknown field `{}`, expected {}", name, one_of(names)), offset};
}

}  // namespace

Decoded<std::string> decode_string(const JsonNode& node) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "a string"));
  return node.text;
}

Decoded<bool> decode_bool(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

Decoded<int64_t> decode_i64(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Int) return node.int_value;
  if (node.kind == JsonNode::Kind::UInt) {
    // The largest accepted value is 9223372036854775807; one more would not fit the signed type
    // and is reported as a bad value, not a bad type.
    if (node.uint_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected(invalid_value(node, "i64"));
    return static_cast<int64_t>(node.uint_value);
  }
  return std::unexpected(invalid_type(node, "i64"));
}

Decoded<uint64_t> decode_u64(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::UInt) return node.uint_value;
  // An Int node is refused whatever number it holds, so a non-negative number decodes here only if
  // it arrives as UInt. decode_i64 takes both kinds.
  if (node.kind == JsonNode::Kind::Int) return std::unexpected(invalid_value(node, "u64"));
  return std::unexpected(invalid_type(node, "u64"));
}

Decoded<uint32_t> decode_u32(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::UInt) {
    // 4294967295 passes and 4294967296 is refused; without the test the cast would wrap it to 0.
    if (node.uint_value > std::numeric_limits<uint32_t>::max()) return std::unexpected(invalid_value(node, "u32"));
    return static_cast<uint32_t>(node.uint_value);
  }
  if (node.kind == JsonNode::Kind::Int) return std::unexpected(invalid_value(node, "u32"));
  return std::unexpected(invalid_type(node, "u32"));
}

Decoded<double> decode_f64(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Float: return node.float_value;
    // Integers are accepted as doubles, but beyond 2^53 they may round: 9007199254740993 becomes
    // 9007199254740992.
    case JsonNode::Kind::Int: return static_cast<double>(node.int_value);
    case JsonNode::Kind::UInt: return static_cast<double>(node.uint_value);
    default: return std::unexpected(invalid_type(node, "f64"));
  }
}

Decoded<std::optional<std::string>> decode_optional_string(const JsonNode& node) {
  // A null is a success holding an empty optional, distinct from the error returned for a number
  // or another wrong kind.
  if (node.is_null()) return std::optional<std::string>();
  auto s = decode_string(node);
  if (!s) return std::unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

Decoded<Json> decode_any(const JsonNode& node) { return node_to_json(node); }

Decoded<Json> decode_object(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, "a map"));
  return node_to_json(node);
}

Decoded<std::vector<std::string>> decode_string_list(const JsonNode& node) {
  return decode_list<std::string>(node, decode_string);
}

Decoded<std::vector<int64_t>> decode_i64_list(const JsonNode& node) {
  return decode_list<int64_t>(node, decode_i64);
}

// Gives the place of the name in `names`, so the order of that list must match what the caller
// does with the index. Both "a" and {"a": null} are accepted and give the same index.
Decoded<size_t> decode_enum(const JsonNode& node, std::span<const std::string_view> names) {
  auto by_name = [&](const std::string& name, size_t offset) -> Decoded<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(unknown_variant(name, names, offset));
  };
  if (node.is_string()) return by_name(node.text, node.offset);
  if (node.is_object()) {
    if (node.items.size() != 1) return std::unexpected(invalid_value(node, "map with a single key"));
    // Points the error at the key itself when its offset is known, else at the whole object.
    size_t key_offset = node.key_offsets.empty() ? node.offset : node.key_offsets[0];
    auto index = by_name(node.keys[0], key_offset);
    if (!index) return index;
    // The name is looked up first, so {"x": 1} with an unknown x reports the name and not the
    // payload.
    if (!node.items[0].is_null()) return std::unexpected(invalid_type(node.items[0], "unit"));
    return index;
  }
  return std::unexpected(invalid_type(node, "string or map"));
}

// In array form the elements fill the fields from the front, so the first absent field's number is
// also the array's length: two elements for three fields leave field 2 absent, giving "invalid
// length 2". A later absent field would give a wrong length, so ask in field order.
DecodeError RecordVisit::missing(const RecordShape& shape, size_t field) const {
  if (array_form)
    return invalid_length(field, fmt::format("struct {} with {} elements", shape.name, shape.fields.size()),
                          end_offset);
  return missing_field(shape.fields[field], end_offset);
}

// `field` gets the field's number in shape.fields and its node, in document order for an object.
// Seen fields are bits of a 64-bit mask, so field numbers must stay below 64.
Decoded<RecordVisit> visit_record(const JsonNode& node, const RecordShape& shape,
                                  const std::function<DecodeStatus(size_t, const JsonNode&)>& field,
                                  const std::function<void(const std::string&, const JsonNode&)>& unknown) {
  RecordVisit visit;
  visit.end_offset = node.end_offset;
  if (node.is_object()) {
    for (size_t i = 0; i < node.items.size(); ++i) {
      const std::string& key = node.keys[i];
      size_t key_offset = i < node.key_offsets.size() ? node.key_offsets[i] : kNoOffset;
      // The field count stands for "no match" until a name is found.
      size_t index = shape.fields.size();
      for (size_t f = 0; f < shape.fields.size(); ++f) {
        if (shape.fields[f] == key) {
          index = f;
          break;
        }
      }
      if (index == shape.fields.size()) {
        if (shape.deny_unknown) return std::unexpected(unknown_field(key, shape.fields, key_offset));
        // Unknown members go to the callback if there is one and are otherwise dropped. They are
        // not checked for repeats, so the callback may get the same key twice.
        if (unknown) unknown(key, node.items[i]);
        continue;
      }
      // Tested before the callback runs, so a repeated key cannot overwrite what the first one
      // decoded.
      if (visit.has(index)) return std::unexpected(duplicate_field(key, key_offset));
      visit.seen |= uint64_t{1} << index;
      auto status = field(index, node.items[i]);
      if (!status) return std::unexpected(std::move(status).error());
    }
    return visit;
  }
  if (node.is_array() && shape.allow_array) {
    visit.array_form = true;
    // Only elements that have a field are decoded. A short array still succeeds here, with the
    // later fields left unseen for the caller to judge.
    size_t n = std::min(node.items.size(), shape.fields.size());
    for (size_t i = 0; i < n; ++i) {
      visit.seen |= uint64_t{1} << i;
      auto status = field(i, node.items[i]);
      if (!status) return std::unexpected(std::move(status).error());
    }
    // Comes after the loop, so with four elements for three fields a bad element among the first
    // three is reported rather than the length.
    if (node.items.size() > shape.fields.size())
      return std::unexpected(invalid_length(node.items.size(), "fewer elements in array", node.end_offset));
    return visit;
  }
  return std::unexpected(invalid_type(node, fmt::format("struct {}", shape.name)));
}

}  // namespace tessor
