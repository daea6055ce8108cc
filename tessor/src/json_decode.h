#pragma once
// The strict record decoder every reader of the engine uses. It reads a
// JsonNode (from text, with offsets, or from an in-memory value) into typed
// records and reports the first failure in the JSON reader's words:
//
//   missing field `{}`                   a required member is absent
//   duplicate field `{}`                 a member of a record given twice
//   unknown field `{}`, expected ...     records that refuse unknown members
//   unknown variant `{}`, expected ...   a name outside an enumeration
//   invalid type: {met}, expected {}     a JSON value of the wrong kind
//   invalid value: {met}, expected {}    the right kind, out of range
//   invalid length {}, expected {}       positional (array) forms
//
// {met} describes the value met: null, string "x", boolean `true`,
// integer `3`, floating point `1.5`, map, sequence.
//
// Records are read from an object by member name or, where a record allows
// it, from an array holding its members in declaration order.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/json_node.h"

namespace tessor {

using DecodeError = JsonError;
template <class T>
using Decoded = std::expected<T, DecodeError>;
using DecodeStatus = Decoded<void>;

std::string describe_value(const JsonNode& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

DecodeError invalid_type(const JsonNode& node, std::string_view expected);
DecodeError invalid_value(const JsonNode& node, std::string_view expected);
DecodeError invalid_length(size_t length, std::string_view expected, size_t offset);
DecodeError missing_field(std::string_view name, size_t offset);
DecodeError duplicate_field(std::string_view name, size_t offset);
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names, size_t offset);

Decoded<std::string> decode_string(const JsonNode& node);
Decoded<bool> decode_bool(const JsonNode& node);
Decoded<int64_t> decode_i64(const JsonNode& node);
Decoded<uint64_t> decode_u64(const JsonNode& node);
Decoded<uint32_t> decode_u32(const JsonNode& node);
Decoded<double> decode_f64(const JsonNode& node);  // any number
Decoded<Json> decode_any(const JsonNode& node);
Decoded<Json> decode_object(const JsonNode& node);  // "a map"
Decoded<std::vector<std::string>> decode_string_list(const JsonNode& node);
Decoded<std::vector<int64_t>> decode_i64_list(const JsonNode& node);
// A unit enumeration: a name string, or an object whose single member is the
// name with a null value. Returns the index of the name in names.
Decoded<size_t> decode_enum(const JsonNode& node, std::span<const std::string_view> names);

Decoded<std::optional<std::string>> decode_optional_string(const JsonNode& node);  // null: none

// Stores a decoded value into a member, or passes the failure on.
template <class T, class V>
DecodeStatus assign(T& member, Decoded<V> v) {
  if (!v) return std::unexpected(std::move(v).error());
  member = std::move(*v);
  return {};
}

template <class T, class F>
Decoded<std::vector<T>> decode_list(const JsonNode& node, F&& item) {
  if (!node.is_array()) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const JsonNode& e : node.items) {
    auto v = item(e);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// An object read as a map; a key given twice keeps its last value.
template <class T, class F>
Decoded<std::map<std::string, T>> decode_map(const JsonNode& node, F&& item) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, "a map"));
  std::map<std::string, T> out;
  for (size_t i = 0; i < node.items.size(); ++i) {
    auto v = item(node.items[i]);
    if (!v) return std::unexpected(std::move(v).error());
    out.insert_or_assign(node.keys[i], std::move(*v));
  }
  return out;
}

// The shape of a record: its name as the reader's errors show it, its member
// names in declaration order, and how it treats members it does not know.
struct RecordShape {
  std::string_view name;  // "TessorPersisted": errors say "struct TessorPersisted"
  std::span<const std::string_view> fields;
  bool deny_unknown = false;  // unknown members fail instead of being ignored
  bool allow_array = true;    // the positional form
};

// What a visit met: which members, in which form.
struct RecordVisit {
  uint64_t seen = 0;
  bool array_form = false;
  size_t end_offset = kNoOffset;

  bool has(size_t field) const { return (seen >> field) & 1; }
  // The failure for a required member that was not met: "missing field" in
  // the object form, "invalid length" in the positional form.
  DecodeError missing(const RecordShape& shape, size_t field) const;
};

// Visits the members of a record. `field` decodes one known member (by its
// index in shape.fields); `unknown`, when given, sees the members that are
// not fields (in the object form only), otherwise they are skipped. The
// first failure ends the visit. Required members are the caller's to check.
Decoded<RecordVisit> visit_record(const JsonNode& node, const RecordShape& shape,
                                  const std::function<DecodeStatus(size_t, const JsonNode&)>& field,
                                  const std::function<void(const std::string&, const JsonNode&)>& unknown = {});

// Runs a decoder over text: parse, then decode; the message of a failure
// ends with " at line {} column {}".
template <class T, class F>
std::expected<T, std::string> decode_text(std::string_view text, F&& decode) {
  auto node = read_json_text(text);
  if (!node) return std::unexpected(node.error().describe(text));
  auto v = decode(*node);
  if (!v) return std::unexpected(v.error().describe(text));
  return std::move(*v);
}

// Runs a decoder over an in-memory value; messages carry no position.
template <class T, class F>
std::expected<T, std::string> decode_value(const Json& value, F&& decode) {
  auto node = node_from_json(value);
  if (!node) return std::unexpected(node.error().message);
  auto v = decode(*node);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

}  // namespace tessor
