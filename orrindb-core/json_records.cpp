/*
 * Gives each record two matching forms, a JSON value and a map written directly through a
 * ValueWriter, and reads skill strategies back from JSON. A writer announces its entry count
 * before the entries, so the count must add up the same optional fields that are written after it.
 * Strategy text takes two passes: a SAX walk that looks for repeated fields, then a normal parse
 * whose result goes to from_json.
 */
#include "orrindb-core/json_records.h"

#include <fmt/format.h>

#include "orrindb-core/grain_map.h"

namespace orrindb_core {

// Keys are written in ascending byte order, as every map of a grain.

Json ToolAnnotations::to_json() const {
  // The library turns a braced list into an object when its elements are all pairs that start with
  // a string.
  return {{"destructive", destructive}, {"idempotent", idempotent}, {"read_only", read_only}};
}

void ToolAnnotations::write(ValueWriter& w) const {
  w.map(3);
  w.key("destructive").boolean(destructive);
  w.key("idempotent").boolean(idempotent);
  w.key("read_only").boolean(read_only);
}

Json TokenUsage::to_json() const {
  Json o = {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  if (cache_read_tokens) o["cache_read_tokens"] = *cache_read_tokens;
  if (cache_creation_tokens) o["cache_creation_tokens"] = *cache_creation_tokens;
  return o;
}

void TokenUsage::write(ValueWriter& w) const {
  // has_value adds 0 or 1, so usage with only the cache read count announces 3 entries. The
  // creation count is written first because the keys first differ at "c" against "r".
  w.map(2 + cache_creation_tokens.has_value() + cache_read_tokens.has_value());
  if (cache_creation_tokens) w.key("cache_creation_tokens").uint(*cache_creation_tokens);
  if (cache_read_tokens) w.key("cache_read_tokens").uint(*cache_read_tokens);
  w.key("input_tokens").uint(input_tokens);
  w.key("output_tokens").uint(output_tokens);
}

Json SkillStrategy::to_json() const {
  Json o = {{"condition", condition}, {"workflow", workflow}};
  if (description) o["description"] = *description;
  return o;
}

void SkillStrategy::write(ValueWriter& w) const {
  w.map(2 + description.has_value());
  w.key("condition").text(condition);
  if (description) w.key("description").text(*description);
  w.key("workflow").text(workflow);
}

namespace {

// How a value that has the wrong shape is named in a refusal.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // dump adds the double quotes and escapes, so the text 5 is shown as string "5" and the number
    // as integer `5`.
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

// Detects a repeated known field in the top-level object of a JSON text.
class DuplicateFieldFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  // start_object has already raised the depth to 1 for keys of the outer object. Keys of nested
  // objects, or of objects inside a top-level array, sit deeper and may repeat names freely.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    // One bit stands for each known field. Other keys give 0, so their repeats pass unnoticed, in
    // line with from_json ignoring them.
    int bit = k == "condition" ? 1 : k == "workflow" ? 2 : k == "description" ? 4 : 0;
    if (bit && (seen_ & bit)) {
      duplicate = k;
      return false;  // stop: the first repeat is the one reported
    }
    seen_ |= bit;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
  std::optional<std::string> error;

 private:
  int depth_ = 0;
  int seen_ = 0;
};

}  // namespace

std::expected<SkillStrategy, std::string> SkillStrategy::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SkillStrategy"));
  SkillStrategy s;
  // The order decides the message: when both fields are missing, condition is the one named. The
  // first letter of the name picks the member to fill, so adding a field here also means changing
  // that choice.
  for (const char* name : {"condition", "workflow"}) {
    auto it = v.find(name);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    (name[0] == 'c' ? s.condition : s.workflow) = it->get_ref<const std::string&>();
  }
  // A null description leaves the optional empty just as an absent one does, so to_json later
  // omits the key.
  if (auto it = v.find("description"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    s.description = it->get_ref<const std::string&>();
  }
  return s;
}

// Repeats must be caught on the raw text, because a parsed object holds a single value per key and
// can no longer show them.
std::expected<SkillStrategy, std::string> SkillStrategy::from_json_text(std::string_view text) {
  DuplicateFieldFinder finder;
  (void)Json::sax_parse(text, &finder);
  // The walk stops at whichever comes first. A repeat ahead of a syntax error is reported as the
  // repeat, since a stop from key does not call parse_error.
  if (finder.duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *finder.duplicate));
  if (finder.error) return std::unexpected(*finder.error);
  // The last argument turns exceptions off, so a failed parse comes back as a discarded value.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return from_json(v);
}

Json ContentBlock::to_json() const {
  // The branch is chosen at compile time for each alternative. The final else takes whatever is
  // neither Text nor ToolUse, so a new alternative needs its own branch here and in write.
  return std::visit(
      [](const auto& b) -> Json {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Text>) {
          return {{"type", "text"}, {"text", b.text}};
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          return {{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input}};
        } else {
          Json o = {{"type", "tool_result"}, {"tool_use_id", b.tool_use_id}, {"content", b.content}};
          // An unknown is_error drops the key, which keeps it distinct from a known false.
          if (b.is_error) o["is_error"] = *b.is_error;
          return o;
        }
      },
      block);
}

void ContentBlock::write(ValueWriter& w) const {
  std::visit(
      [&w](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Text>) {
          w.map(2);
          w.key("text").text(b.text);
          // The type comes last, unlike in to_json, because "type" sorts after the other keys of
          // all three shapes. Its value is an ASCII literal, so it can skip the NFC step.
          w.key("type").ascii("text");
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          w.map(4);
          w.key("id").text(b.id);
          // A non-finite float or too deep nesting in the input does not fail here. The writer
          // only notes it, and the caller has to check its flags afterwards.
          w.key("input").json(b.input);
          w.key("name").text(b.name);
          w.key("type").ascii("tool_use");
        } else {
          // Three entries, or four when is_error is known, even if it is false.
          w.map(3 + b.is_error.has_value());
          w.key("content").text(b.content);
          if (b.is_error) w.key("is_error").boolean(*b.is_error);
          w.key("tool_use_id").text(b.tool_use_id);
          w.key("type").ascii("tool_result");
        }
      },
      block);
}

}  // namespace orrindb_core
