#pragma once
// The only reader of grain blobs. It trusts nothing: the header is checked,
// the payload passes the structural guard before any value is built, and
// every refusal is a clear error value.
//
// Fields come back under their full names (compact keys expanded at the root
// and, for the "int:" names only, inside the context), as JSON values:
// binary as lower-case hex text, ill-formed UTF-8 as the empty text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orrindb-core/grain_common.h"
#include "orrindb-core/grain_type.h"
#include "orrindb-core/hash.h"
#include "orrindb-core/header.h"
#include "orrindb-core/orrindb_error.h"

namespace orrindb_core {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// In key order, as JSON objects keep their members: readers that hand the
// fields on as an object take the whole map rather than rebuilding it.
using GrainFields = Json::object_t;

struct DeserializedGrain {
  GrainFields fields;
  Hash hash;  // SHA-256 of exactly the bytes given
  MgHeader header;
  GrainType grain_type = GrainType::Fact;

  const Json* get(std::string_view name) const;
  // The text of a field holding a JSON string.
  std::optional<std::string_view> get_str(std::string_view name) const;
  // A JSON integer that fits a signed 64-bit value.
  std::optional<int64_t> get_i64(std::string_view name) const;
  // Any JSON number, as a double.
  std::optional<double> get_f64(std::string_view name) const;
};

// One root field of a grain as the decoder met it, nothing built for it:
// numbers and booleans by value, a text as a view into the blob (ill-formed
// UTF-8 as the empty text, as the JSON form has it), and every other value
// (arrays, maps, binary as its hex text) as a JSON value the grain holds.
// A reader that keeps many grains copies what it keeps into storage of its
// own and makes no object per field on the way.
struct FieldView {
  enum class Kind : uint8_t { Null, Boolean, Integer, Unsigned, Float, Text, Composite };
  // `key_order` of a name the field table does not know.
  static constexpr uint16_t kUnknownKey = UINT16_MAX;
  std::string_view key;   // the full name; a view into the blob or the field table
  std::string_view text;  // Text: a view into the blob
  union {
    bool boolean;
    int64_t integer;  // Integer: negative values only, as the JSON form types them
    uint64_t unsigned_integer;
    double floating;
    size_t composite = 0;  // Composite: the index in ViewedGrain::composites
  };
  Kind kind = Kind::Null;
  // For a name the field table knows, its place in byte order among the
  // table's full names (so two known names compare as their places do) and
  // `key` then views the table's text, which lives as long as the program;
  // kUnknownKey otherwise. A reader that keeps many grains' keys orders and
  // keeps them without touching their bytes.
  uint16_t key_order = kUnknownKey;
};

// The fields in the order the blob holds them (a repeated key appears again;
// the last one counts). The views are valid while the blob and this grain
// are, until the grain is read into again.
struct ViewedGrain {
  std::vector<FieldView> fields;
  std::vector<Json> composites;
  Hash hash;
  MgHeader header;
  GrainType grain_type = GrainType::Fact;

  // The value of a field as the map reader would hold it.
  Json json(const FieldView& f) const;
  // The field named `key` that counts (the last of a repeated key), or null.
  const FieldView* find(std::string_view key) const;
  // A field's text as the map reader's get_str gives it: a text, or a
  // binary value as its hex text; nothing for any other kind.
  std::optional<std::string_view> str(const FieldView& f) const;
};

Result<DeserializedGrain> deserialize_blob(std::span<const uint8_t> blob);
// The same for a blob read from where it is stored under its content hash
// `key`: the key is taken as the hash instead of digesting the bytes again,
// so bulk readers do not pay a SHA-256 per grain for what the store keeps.
Result<DeserializedGrain> deserialize_blob(std::span<const uint8_t> blob, const Hash& key);
// The same checks and values, the fields viewed rather than built, into
// `out` (its buffers keep their capacity, so a reader of many grains that
// reuses one allocates nothing per grain for its scalar and text fields).
// After a failure `out` holds some of the fields.
Result<void> deserialize_viewed(std::span<const uint8_t> blob, const Hash& key, ViewedGrain& out);

}  // namespace orrindb_core
