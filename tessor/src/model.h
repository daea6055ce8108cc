#pragma once
// The vocabulary every part of the analysis engine speaks: the engine's view
// of one grain, target references, severities, action kinds and origins.
// Plain values; none of them performs input or output.
#include <array>
#include <compare>
#include <ostream>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessor/src/c_text.h"
#include "tessor/src/error.h"
#include "tessor/src/field_map.h"
#include "tessor/src/record_buffer.h"
#include "tessor/src/json_decode.h"
#include "tessor/src/json_value.h"

namespace tessor {

// A record's hash as text: a record keeps a hash of 64 lower-case hex
// digits as its 32 bytes and spells them into this value when asked; any
// other hash text (the caller's own spelling of an engine record's hash, a
// test's short name) is viewed where the record keeps it. A view of the
// spelled digits lives as long as this value: keep the value (auto h =
// r.hash()), not a view of a temporary one, past the expression.
class HashText {
 public:
  static constexpr size_t kDigits = 64;
  static constexpr size_t kDigestSize = 32;

  HashText() = default;
  // The digits of a 32-byte digest.
  explicit HashText(const uint8_t* digest);
  // A text kept elsewhere, which must outlive this.
  explicit HashText(CText text) : text_(text) {}

  std::string_view view() const { return spelled_ ? std::string_view(digits_, kDigits) : text_.view(); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const HashText& a, const HashText& b) { return a.view() == b.view(); }
  friend bool operator==(const HashText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const HashText& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const HashText& a, const std::string& b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const HashText& a, std::string_view b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const HashText& a, const HashText& b) { return a.view() <=> b.view(); }
  friend std::ostream& operator<<(std::ostream& os, const HashText& t) { return os << t.view(); }

 private:
  char digits_[kDigits] = {};
  bool spelled_ = false;
  CText text_;
};

// 32 digest bytes as 64 lower-case hex digits at `out` (no NUL after).
void spell_digest(char* out, const uint8_t* digest);
// The 32 bytes that `text` spells, when it is exactly 64 lower-case hex
// digits (the only spelling a record keeps as bytes).
bool parse_lower_digest(std::string_view text, uint8_t* digest);

// What a record holds besides its field values, as its builder hands it
// over. The texts are copied into the record's buffer (a known type name
// and a hash of 64 lower-case digits are not copied as text at all).
struct RecordParts {
  std::string_view hash;
  // The hash as its 32 bytes, when the builder has them (the hash text is
  // then not read).
  const uint8_t* digest = nullptr;
  std::string_view grain_type;
  int64_t created_at_ms = 0;
  std::optional<int64_t> valid_to_ms;
  std::optional<std::string_view> superseded_by;
  // The namespace: a text of its own, or the place among the record's
  // packed values of a text there (a "namespace" field's own), counted
  // from the first value's tag.
  std::optional<std::string_view> namespace_;
  std::optional<size_t> namespace_in_values;
};

// One grain as the engine sees it: a 16-byte handle on the grain's entry in
// the buffer that the records of one read share (a record stays valid
// however it is copied or moved, but a view taken out of it lives only as
// long as some record of that read). The entry holds the creation time,
// the field values packed (their key list shared by the records of one
// shape), the hash as its bytes, the type as a number for the store's
// type names, the namespace as the place of the "namespace" field's own
// text among the values, and behind flags, only when a grain has them, the
// end of validity, the superseding hash and the texts that do not fit that
// form. `fields` holds the content fields under their full names, in key
// order. Build records with make_record, or with RecordEntry in a
// RecordBuffer of your own.
class GrainRecord {
 public:
  GrainRecord() = default;

  HashText hash() const;                 // lower-case hexadecimal
  CText grain_type() const;              // "fact", "tool", "skill", ...
  PackedText namespace_() const;
  int64_t created_at_ms() const;
  std::optional<int64_t> valid_to_ms() const;
  CText superseded_by() const;           // none when not known
  FieldMap fields() const;
  const RecordStorage& storage() const { return storage_; }
  // The hash's 32 bytes, or null when the record keeps it as text.
  const uint8_t* digest() const;

  // The same record with one part changed: its entry is written anew in
  // its buffer (records made earlier keep the old one).
  void set_created_at_ms(int64_t at);
  void set_valid_to_ms(std::optional<int64_t> at);
  void set_superseded_by(std::optional<std::string_view> hash);

  // Typed readers: the first of their field names that holds the wanted
  // JSON type; a field of another type is passed over like a missing one.
  std::optional<std::string_view> goal_state() const;    // "goal_state", "state"
  std::optional<std::string_view> skill_name() const;    // "name", "skill_name"
  std::optional<std::string_view> tool_name() const;     // "tool_name", "name"
  std::optional<std::string_view> tool_content() const;  // "tool_content", "content", "result", "error", "body"
  std::optional<double> skill_proficiency() const;       // "proficiency", "confidence" (numbers)

  // A string field, or none.
  std::optional<std::string_view> text_field(std::string_view name) const;

  // Equal texts, times and fields; where they are stored does not count.
  friend bool operator==(const GrainRecord& a, const GrainRecord& b);

 private:
  friend class RecordEntry;
  GrainRecord(const uint8_t* entry, RecordStorage storage) : entry_(entry), storage_(std::move(storage)) {}
  // The parts as they stand, for an entry written anew.
  RecordParts parts() const;
  // The record with `parts` and this record's field values.
  void rewrite(const RecordParts& parts);

  const uint8_t* entry_ = nullptr;
  RecordStorage storage_;
};

// The writing of one record's entry in a buffer: the head first, then
// `values_size` bytes for the caller to pack the field values into at
// values(), then finish.
class RecordEntry {
 public:
  RecordEntry(RecordBuffer& buffer, const RecordParts& parts, size_t values_size);
  uint8_t* values() const { return values_; }
  // The record over the entry, whose values `keys` name (null for none).
  GrainRecord finish(const RecordStorage& storage, const FieldKeys* keys);

 private:
  uint8_t* entry_;
  uint8_t* values_;
};

// A record over a copy of `fields`' packed values (kept by any buffer that
// outlives the call), written in `buffer`.
GrainRecord make_record(const RecordStorage& buffer, const RecordParts& parts, const FieldMap& fields);

// A record whose texts and fields are copied into a buffer of its own.
GrainRecord make_record(std::string_view hash, std::string_view grain_type, std::string_view namespace_,
                        int64_t created_at_ms, const JsonMap& fields = {},
                        std::optional<std::string_view> superseded_by = std::nullopt);

// scheme ":" opaque, split at the first colon.
struct TargetRef {
  std::string scheme;  // "doc", "host", "grain", "query", "entity" or "template"
  std::string opaque;

  // TES-E010 with "missing scheme in {}", "empty scheme or opaque in {}" or
  // "unknown scheme {} in {}" (texts in quoted form).
  static Result<TargetRef> parse(std::string_view text);
  // "prompt" (doc), "memory" (grain, entity), "query" (query, template),
  // "host" (every other scheme).
  static std::string_view target_class(std::string_view scheme);
  std::string text() const { return scheme + ":" + opaque; }
};

enum class Severity : uint8_t { Info, Low, Medium, High };  // ordered
inline constexpr std::array<std::string_view, 4> kSeverityNames = {"info", "low", "medium", "high"};

enum class ActionKind : uint8_t { Consolidate, FlagContradiction, ClusterFailure, Expire, MergeHeads, Revert, Flag };
inline constexpr std::array<std::string_view, 7> kActionKindNames = {
    "consolidate", "flag_contradiction", "cluster_failure", "expire", "merge_heads", "revert", "flag"};

std::string_view severity_name(Severity s);
std::string_view action_kind_name(ActionKind a);
std::optional<Severity> severity_from_name(std::string_view name);
Decoded<Severity> decode_severity(const JsonNode& node);
Decoded<ActionKind> decode_action_kind(const JsonNode& node);

// Where a recommendation came from; JSON: {"kind":"builtin"},
// {"kind":"command","id":...} or {"kind":"llm","model":...}.
struct Origin {
  enum class Kind : uint8_t { Builtin, Command, Llm };
  Kind kind = Kind::Builtin;
  std::string id;     // Command
  std::string model;  // Llm

  static Origin builtin() { return {}; }
  static Origin command(std::string id) { return {Kind::Command, std::move(id), {}}; }
  static Origin llm(std::string model) { return {Kind::Llm, {}, std::move(model)}; }

  Json to_json() const;
  bool operator==(const Origin&) const = default;
};

Decoded<Origin> decode_origin(const JsonNode& node);

}  // namespace tessor

template <>
struct fmt::formatter<tessor::HashText> : fmt::formatter<std::string_view> {
  auto format(const tessor::HashText& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
