/*
 * Turns JSON text into query values, parameters, stored records and model JSON. The text is first
 * parsed into a tree of JsonNode, and the readers then walk that tree, checking the type of each
 * node they use. The first failure ends the read and is passed up unchanged, with the line and
 * column of the node it concerns. Most records can be given as an object with named members or as
 * an array with values by position, and the two forms have their own rules on length and missing
 * parts. The results own their data, so the tree can be dropped afterwards.
 */
#include "orrindb-cal/src/value_reader.h"

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "orrindb-cal/src/text_util.h"
#include "orrindb-text/number_text.h"

namespace orrindb_cal {
namespace {

using T = JsonNode::Type;

// Takes the position from `at`, so callers choose what the user is pointed to: the offending
// value, or the enclosing record when a member is absent.
std::unexpected<JsonReadError> fail(const JsonNode& at, std::string msg) {
  return std::unexpected(JsonReadError{std::move(msg), at.line, at.column});
}

// How a found value is named in "invalid type" and "invalid value" errors.
std::string unexpected(const JsonNode& n) {
  switch (n.type) {
    case T::Null: return "null";
    case T::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case T::String: return "string " + debug_quoted(n.text);
    case T::Array: return "sequence";
    case T::Object: return "map";
    case T::Number:
      if (n.is_integer()) {
        // Negative zero is reported as plain 0, in line with the integer readers below, which
        // accept it as zero.
        if (n.text == "-0") return "integer `0`";
        const double d = n.as_double();
        // An integer of this magnitude or more falls through and is named as a floating point
        // number. read_optional_u64 relies on this wording to choose its error.
        if (std::fabs(d) < 1.8446744073709552e19) return "integer `" + n.text + "`";
      }
      return "floating point `" + orrindb_text::debug_number(n.as_double()) + "`";
  }
  return "value";
}

// A number 5 where a string is wanted gives: invalid type: integer `5`, expected a string.
std::unexpected<JsonReadError> invalid_type(const JsonNode& n, std::string_view expected) {
  return fail(n, "invalid type: " + unexpected(n) + ", expected " + std::string(expected));
}

// An absent member has no position of its own, so `at` is the record that should hold it.
std::unexpected<JsonReadError> missing(const JsonNode& at, std::string_view field) {
  return fail(at, "missing field `" + std::string(field) + "`");
}

// Here `at` is the repeated value, so the error points to the second occurrence.
std::unexpected<JsonReadError> duplicate(const JsonNode& at, std::string_view field) {
  return fail(at, "duplicate field `" + std::string(field) + "`");
}

// The position in this list is cast to Value::Kind, so the order must match that enum. The struct
// names below are indexed by the same kind and must keep the same order.
constexpr std::string_view kVariants[] = {"string", "number", "boolean", "array", "hash", "parameter"};
constexpr std::string_view kStructNames[] = {"Value::String", "Value::Number", "Value::Boolean",
                                             "Value::Array", "Value::Hash", "Value::Parameter"};

// Reads the name that selects the kind. Names are matched exactly, including case. With `nested`
// set, which holds for the elements of an array value, the kind may also be given as its index.
JsonResult<Value::Kind> read_tag(const JsonNode& n, bool nested) {
  if (n.type == T::String) {
    for (int i = 0; i < 6; ++i)
      if (n.text == kVariants[i]) return static_cast<Value::Kind>(i);
    return fail(n, "unknown variant `" + n.text +
                       "`, expected one of `string`, `number`, `boolean`, `array`, `hash`, `parameter`");
  }
  if (nested && n.type == T::Number && n.is_unsigned_integer()) {
    // A single digit from 0 to 5 is an index, so 1 selects number. 6 and 10 are unsigned integers
    // too, but get the range error, while -1 or a top-level 1 gets the invalid type error below.
    if (n.text.size() <= 1 && n.text[0] >= '0' && n.text[0] <= '5') return static_cast<Value::Kind>(n.text[0] - '0');
    return fail(n, "invalid value: " + unexpected(n) + ", expected variant index 0 <= i < 6");
  }
  return invalid_type(n, "variant identifier");
}

// Declared ahead because this function and read_member call each other for array values.
JsonResult<Value> read_value_at(const JsonNode& n, bool nested);

// The variant's own member, checked for its JSON type.
JsonResult<Value> read_member(Value::Kind kind, const JsonNode& m) {
  // The kind is settled before this call, so each case accepts exactly one JSON type and converts
  // nothing: the text "5" is not a number here.
  switch (kind) {
    case Value::Kind::String:
    case Value::Kind::Hash:
    case Value::Kind::Parameter:
      if (m.type != T::String) return invalid_type(m, "a string");
      // The three text kinds share one representation and differ in `kind`. The text is stored
      // without checking its content, for a hash as well.
      return Value{kind, m.text, 0, false, {}};
    case Value::Kind::Number:
      if (m.type != T::Number) return invalid_type(m, "f64");
      return Value::of_number(m.as_double());
    case Value::Kind::Boolean:
      if (m.type != T::Bool) return invalid_type(m, "a boolean");
      return Value::of_boolean(m.boolean);
    case Value::Kind::Array: {
      if (m.type != T::Array) return invalid_type(m, "a sequence");
      std::vector<Value> values;
      values.reserve(m.items.size());
      for (const JsonNode& e : m.items) {
        // Elements are complete values with their own kind, and from here down index tags are
        // allowed. The call recurses once per level of array nesting.
        auto v = read_value_at(e, true);
        // One bad element rejects the whole array; the values read so far are discarded.
        if (!v) return std::unexpected(v.error());
        values.push_back(std::move(*v));
      }
      return Value::array(std::move(values));
    }
  }
  return invalid_type(m, "a value");
}

// Accepts {"kind":"number","value":5} and the array form ["number",5]. Inside an array value the
// second form may use an index, so ["array",[[1,5]]] holds the number 5.
JsonResult<Value> read_value_at(const JsonNode& n, bool nested) {
  if (n.type == T::Object) {
    const JsonNode* tag = nullptr;
    // The kind is searched in a pass of its own, since it may come after the payload and the
    // payload cannot be checked without it.
    for (const auto& [k, v] : n.members) {
      if (k != "kind") continue;
      if (tag) return duplicate(v, "kind");
      tag = &v;
    }
    if (!tag) return missing(n, "kind");
    auto kind = read_tag(*tag, nested);
    if (!kind) return std::unexpected(kind.error());
    // The payload's key depends on the kind. Members with other keys are ignored, so a `value`
    // next to kind array does no harm but does not replace `values` either.
    const std::string_view own = *kind == Value::Kind::Array       ? "values"
                                 : *kind == Value::Kind::Parameter ? "name"
                                                                   : "value";
    std::optional<Value> value;
    for (const auto& [k, v] : n.members) {
      if (k != own) continue;
      // The repeat is detected before its value is read, so a second payload is a duplicate error
      // even if its type is wrong too.
      if (value) return duplicate(v, own);
      auto r = read_member(*kind, v);
      if (!r) return r;
      value = std::move(*r);
    }
    if (!value) return missing(n, own);
    return std::move(*value);
  }
  if (n.type == T::Array) {
    if (n.items.empty()) return missing(n, "kind");
    // The tag is read before the length is checked, so ["foo"] is reported as an unknown variant
    // and not as too short.
    auto kind = read_tag(n.items[0], nested);
    if (!kind) return std::unexpected(kind.error());
    if (n.items.size() == 1)
      return fail(n, "invalid length 1, expected struct variant " +
                         std::string(kStructNames[static_cast<int>(*kind)]) + " with 1 element");
    // The count in the message leaves out the tag: ["number",1,2] is reported as length 2.
    if (n.items.size() > 2)
      return fail(n, "invalid length " + std::to_string(n.items.size() - 1) + ", expected 1 element in sequence");
    return read_member(*kind, n.items[1]);
  }
  return invalid_type(n, "internally tagged enum Value");
}

// Joins parsing and reading for the overloads that take text. The tree is local to this call, so a
// reader must return data of its own and no pointer or view into the nodes. The return type is
// that of the reader, which lets the parse error travel in the same result.
template <class F>
auto read_text(std::string_view text, F&& reader) -> decltype(reader(std::declval<const JsonNode&>())) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  return reader(*doc);
}

JsonResult<std::string> read_string(const JsonNode& n) {
  if (n.type != T::String) return invalid_type(n, "a string");
  return n.text;
}

// Walks a record's members: each known member at most once, the others ignored.
struct RecordMembers {
  // Borrowed, as are the node pointers below; an instance must not outlive the tree.
  const JsonNode& object;
  // The names are views of the caller's literals, not of the document's keys. After collect() the
  // entries stand in document order, after positional() in the order of the names.
  std::vector<std::pair<std::string_view, const JsonNode*>> found;

  // Checks names and repeats but not value types; the caller does that for the members it needs.
  // The true in the result carries no information beyond success.
  JsonResult<bool> collect(std::initializer_list<std::string_view> known) {
    for (const auto& [k, v] : object.members) {
      for (std::string_view name : known) {
        if (k != name) continue;
        for (const auto& f : found)
          if (f.first == name) return duplicate(v, name);
        found.emplace_back(name, &v);
      }
    }
    return true;
  }
  // The array form of a record: its values by position, in the record's
  // own order, the first `required` of them present.
  JsonResult<bool> positional(std::initializer_list<std::string_view> names, size_t required,
                              std::string_view expected) {
    const std::vector<JsonNode>& items = object.items;
    if (items.size() < required)
      return fail(object, "invalid length " + std::to_string(items.size()) + ", expected " + std::string(expected));
    // The error points to the first surplus value.
    if (items.size() > names.size()) return fail(items[names.size()], "trailing characters");
    size_t i = 0;
    for (std::string_view name : names) {
      // Trailing optional values may be left off; their names are then not recorded, and get()
      // returns null for them as for an absent member.
      if (i == items.size()) break;
      found.emplace_back(name, &items[i++]);
    }
    return true;
  }
  // Null means absent. A member present with JSON null gives a node of type Null, and the caller
  // decides whether that is allowed.
  const JsonNode* get(std::string_view name) const {
    for (const auto& f : found)
      if (f.first == name) return f.second;
    return nullptr;
  }
};

}  // namespace

// A value at the top level must name its kind in words; index tags are for array elements.
JsonResult<Value> read_value(const JsonNode& n) { return read_value_at(n, false); }

// Maps JSON null to an empty optional; anything else has to be a complete value.
JsonResult<std::optional<Value>> read_optional_value(const JsonNode& n) {
  if (n.type == T::Null) return std::optional<Value>();
  auto v = read_value_at(n, false);
  if (!v) return std::unexpected(v.error());
  return std::optional<Value>(std::move(*v));
}

// In the object form the default may be absent or null, with the same result. The array form needs
// exactly two entries, so a parameter without a default is written ["city",null].
JsonResult<QueryParam> read_query_param(const JsonNode& n) {
  if (n.type == T::Object) {
    RecordMembers m{n, {}};
    if (auto r = m.collect({"name", "default"}); !r) return std::unexpected(r.error());
    const JsonNode* name = m.get("name");
    if (!name) return missing(n, "name");
    auto text = read_string(*name);
    if (!text) return std::unexpected(text.error());
    QueryParam p{std::move(*text), std::nullopt};
    if (const JsonNode* d = m.get("default")) {
      auto v = read_optional_value(*d);
      if (!v) return std::unexpected(v.error());
      p.default_value = std::move(*v);
    }
    return p;
  }
  if (n.type == T::Array) {
    if (n.items.size() < 2)
      return fail(n, "invalid length " + std::to_string(n.items.size()) +
                         ", expected struct QueryParam with 2 elements");
    // Length is checked in full before either entry is read, so a surplus entry is reported ahead
    // of a wrong type.
    if (n.items.size() > 2) return fail(n.items[2], "trailing characters");
    auto text = read_string(n.items[0]);
    if (!text) return std::unexpected(text.error());
    auto v = read_optional_value(n.items[1]);
    if (!v) return std::unexpected(v.error());
    return QueryParam{std::move(*text), std::move(*v)};
  }
  return invalid_type(n, "struct QueryParam");
}

// Order and repeated parameter names are kept as given; no check for equal names is made here.
JsonResult<std::vector<QueryParam>> read_query_params(const JsonNode& n) {
  if (n.type != T::Array) return invalid_type(n, "a sequence");
  std::vector<QueryParam> out;
  out.reserve(n.items.size());
  for (const JsonNode& e : n.items) {
    auto p = read_query_param(e);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Accepts strings alone: a null or a number among the elements rejects the list.
JsonResult<std::vector<std::string>> read_string_list(const JsonNode& n) {
  if (n.type != T::Array) return invalid_type(n, "a sequence");
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const JsonNode& e : n.items) {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

JsonResult<std::optional<std::string>> read_optional_string(const JsonNode& n) {
  if (n.type == T::Null) return std::optional<std::string>();
  auto s = read_string(n);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Gives an empty optional for null, and otherwise demands an integer that fits in 64 bits without
// sign.
JsonResult<std::optional<uint64_t>> read_optional_u64(const JsonNode& n) {
  if (n.type == T::Null) return std::optional<uint64_t>();
  if (n.type == T::Number && n.is_integer()) {
    // Handled apart because from_chars does not accept a minus sign for an unsigned type.
    if (n.text == "-0") return std::optional<uint64_t>(0);
    if (n.text[0] == '-') {
      // The prefix of the message text decides the error: -5 is an invalid value, but a negative
      // integer so large that it is named as floating point is an invalid type. Rewording
      // unexpected() would change this choice.
      if (unexpected(n).rfind("integer", 0) == 0) return fail(n, "invalid value: " + unexpected(n) + ", expected u64");
      return invalid_type(n, "u64");
    }
    uint64_t v = 0;
    auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    // Success needs both no overflow and the whole text consumed. 18446744073709551616 is one past
    // the largest value, so it fails here and gets the invalid type error.
    if (r.ec == std::errc() && r.ptr == n.text.data() + n.text.size()) return std::optional<uint64_t>(v);
  }
  return invalid_type(n, "u64");
}

namespace {

// Reads one strategy. Condition and workflow are required in both forms; the description may be
// null, and may be absent in the object form alone.
JsonResult<orrindb_core::SkillStrategy> read_skill_strategy(const JsonNode& n) {
  orrindb_core::SkillStrategy s;
  if (n.type == T::Object) {
    RecordMembers m{n, {}};
    if (auto r = m.collect({"condition", "workflow", "description"}); !r) return std::unexpected(r.error());
    // Follows document order, so a wrong type is reported at the first bad member, and ahead of
    // any missing field.
    for (const auto& [name, value] : m.found) {
      if (name == "description") {
        auto d = read_optional_string(*value);
        if (!d) return std::unexpected(d.error());
        s.description = std::move(*d);
        continue;
      }
      // collect() admits three names and description is handled above, so what remains is
      // condition or workflow.
      auto text = read_string(*value);
      if (!text) return std::unexpected(text.error());
      (name == "condition" ? s.condition : s.workflow) = std::move(*text);
    }
    if (!m.get("condition")) return missing(n, "condition");
    if (!m.get("workflow")) return missing(n, "workflow");
    return s;
  }
  if (n.type == T::Array) {
    const size_t count = n.items.size();
    auto too_short = [&] {
      return fail(n, "invalid length " + std::to_string(count) + ", expected struct SkillStrategy with 3 elements");
    };
    // Entries are read as the length is checked, so [5] fails on the type of its first entry and
    // ["a"] on its length.
    for (size_t i = 0; i < 2; ++i) {
      if (i >= count) return too_short();
      auto text = read_string(n.items[i]);
      if (!text) return std::unexpected(text.error());
      (i == 0 ? s.condition : s.workflow) = std::move(*text);
    }
    // The description's place must be filled even when there is none: ["a","b"] is too short,
    // ["a","b",null] is accepted.
    if (count < 3) return too_short();
    auto d = read_optional_string(n.items[2]);
    if (!d) return std::unexpected(d.error());
    s.description = std::move(*d);
    // Surplus entries are reported last, after the three expected ones were read without error.
    if (count > 3)
      return fail(n, "invalid length " + std::to_string(count) + ", expected fewer elements in array");
    return s;
  }
  return invalid_type(n, "struct SkillStrategy");
}

}  // namespace

// Stops at the first strategy that fails, so the caller gets either the complete list or an error.
JsonResult<std::vector<orrindb_core::SkillStrategy>> read_skill_strategies(const JsonNode& n) {
  if (n.type != T::Array) return invalid_type(n, "a sequence");
  std::vector<orrindb_core::SkillStrategy> out;
  out.reserve(n.items.size());
  for (const JsonNode& e : n.items) {
    auto s = read_skill_strategy(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A lambda is used because the name read_value is overloaded and cannot be passed as an argument
// directly; the JsonNode parameter selects the node reader. The three functions below do the same.
JsonResult<Value> read_value(std::string_view text) {
  return read_text(text, [](const JsonNode& n) { return read_value(n); });
}
JsonResult<QueryParam> read_query_param(std::string_view text) {
  return read_text(text, [](const JsonNode& n) { return read_query_param(n); });
}
JsonResult<std::vector<QueryParam>> read_query_params(std::string_view text) {
  return read_text(text, [](const JsonNode& n) { return read_query_params(n); });
}
JsonResult<std::vector<orrindb_core::SkillStrategy>> read_skill_strategies(std::string_view text) {
  return read_text(text, [](const JsonNode& n) { return read_skill_strategies(n); });
}

namespace {

// Keeps integers exact where 64 bits allow it and otherwise falls back to double.
// 18446744073709551615 stays an unsigned integer, while 18446744073709551616 becomes a double and
// may lose digits in general.
orrindb_core::Json model_number(const JsonNode& n) {
  const std::string& t = n.text;
  if (n.is_integer()) {
    const char* end = t.data() + t.size();
    if (t[0] == '-') {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), end, v);
      // Negative zero is stored as unsigned 0, the same form that a plain 0 gets below.
      if (ec == std::errc() && p == end) return v == 0 ? orrindb_core::Json(uint64_t{0}) : orrindb_core::Json(v);
    } else {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), end, v);
      if (ec == std::errc() && p == end) return orrindb_core::Json(v);
    }
  }
  return orrindb_core::Json(n.as_double());
}

// Iterative, as the reader is: nesting depth is the reader's limit, but no
// recursion here either.
orrindb_core::Json to_model_json(const JsonNode& root) {
  // A pending conversion: the node to read and the slot of the result to fill.
  struct Frame {
    const JsonNode* node;
    orrindb_core::Json* out;
  };
  orrindb_core::Json result;
  std::vector<Frame> todo{{&root, &result}};
  while (!todo.empty()) {
    // Copied before the pop, because the pushes further down can move the vector's storage.
    const Frame f = todo.back();
    todo.pop_back();
    const JsonNode& n = *f.node;
    switch (n.type) {
      case T::Null: *f.out = nullptr; break;
      case T::Bool: *f.out = n.boolean; break;
      case T::Number: *f.out = model_number(n); break;
      case T::String: *f.out = n.text; break;
      case T::Array: {
        *f.out = orrindb_core::Json::array();
        auto& items = f.out->get_ref<orrindb_core::Json::array_t&>();
        // The array gets its final size before any element address is taken; growing it later
        // would leave the pending frames with dangling pointers.
        items.resize(n.items.size());
        // The stack handles the last element first, which does not affect the result, since each
        // frame writes to its own slot.
        for (size_t i = 0; i < n.items.size(); ++i) todo.push_back({&n.items[i], &items[i]});
        break;
      }
      case T::Object: {
        *f.out = orrindb_core::Json::object();
        auto& members = f.out->get_ref<orrindb_core::Json::object_t&>();
        // Later members first into the map, so that a repeated key ends up
        // with the last value given.
        for (const JsonMember& m : n.members) members[m.first];
        // For {"a":1,"a":2} there is one slot, and this map ends with the node of 2; the first
        // value is never converted. The slots are created before the addresses are taken, so no
        // later insertion can move them.
        std::map<std::string_view, const JsonNode*> last;
        for (const JsonMember& m : n.members) last[m.first] = &m.second;
        for (const auto& [key, value] : last) todo.push_back({value, &members.find(std::string(key))->second});
        break;
      }
    }
  }
  return result;
}

}  // namespace

JsonResult<orrindb_core::Json> read_json_object(std::string_view text) {
  // The return type is spelled out because the two returns have different types, an error and a
  // JSON value.
  return read_text(text, [](const JsonNode& n) -> JsonResult<orrindb_core::Json> {
    if (n.type != T::Object) return invalid_type(n, "a map");
    return to_model_json(n);
  });
}

// Accepts any top-level value, scalars and null included, so the text can fail only in parsing.
JsonResult<orrindb_core::Json> read_json_value(std::string_view text) {
  return read_text(text, [](const JsonNode& n) -> JsonResult<orrindb_core::Json> { return to_model_json(n); });
}

// Checks the outer type alone; elements may be of any type and may differ from one another.
JsonResult<orrindb_core::Json> read_json_array(std::string_view text) {
  return read_text(text, [](const JsonNode& n) -> JsonResult<orrindb_core::Json> {
    if (n.type != T::Array) return invalid_type(n, "a sequence");
    return to_model_json(n);
  });
}

// Both forms are brought to one RecordMembers, and the code after that does not care which was
// used. Only the body is required: ["RECALL"] and {"body":"RECALL"} give the same query, with the
// other fields at their defaults.
JsonResult<PersistedQuery> read_persisted_query(std::string_view text) {
  return read_text(text, [](const JsonNode& n) -> JsonResult<PersistedQuery> {
    RecordMembers m{n, {}};
    if (n.type == T::Array) {
      // The order of these names is the format of the array form, so changing it would assign
      // stored values to the wrong fields. In the object branch below the order has no meaning.
      if (auto r = m.positional({"body", "description", "params", "last_run_at", "updated_at"}, 1,
                                "struct PersistedQuery with 5 elements");
          !r)
        return std::unexpected(r.error());
    } else if (n.type != T::Object) {
      return invalid_type(n, "struct PersistedQuery");
    } else if (auto r = m.collect({"body", "params", "description", "last_run_at", "updated_at"}); !r) {
      return std::unexpected(r.error());
    }
    PersistedQuery q;
    const JsonNode* body = m.get("body");
    if (!body) return missing(n, "body");
    auto b = read_string(*body);
    if (!b) return std::unexpected(b.error());
    q.body = std::move(*b);
    if (const JsonNode* p = m.get("params")) {
      auto ps = read_query_params(*p);
      if (!ps) return std::unexpected(ps.error());
      q.params = std::move(*ps);
    }
    if (const JsonNode* d = m.get("description")) {
      // The description may be absent but not null, unlike the two times below. The array form
      // cannot skip it with null either, so an unknown description there has to be an empty
      // string.
      auto s = read_string(*d);
      if (!s) return std::unexpected(s.error());
      q.description = std::move(*s);
    }
    // Pairs each name with the field it fills, so both times follow one path. Null and absence are
    // both accepted.
    for (auto [name, slot] : {std::pair{"last_run_at", &q.last_run_at}, std::pair{"updated_at", &q.updated_at}}) {
      if (const JsonNode* t = m.get(name)) {
        auto v = read_optional_u64(*t);
        if (!v) return std::unexpected(v.error());
        *slot = *v;
      }
    }
    return q;
  });
}

// Works as the query reader does, with three required members: source, description and
// grain_types.
JsonResult<PersistedTemplate> read_persisted_template(std::string_view text) {
  return read_text(text, [](const JsonNode& n) -> JsonResult<PersistedTemplate> {
    RecordMembers m{n, {}};
    if (n.type == T::Array) {
      // Four entries are required although the parent is optional, because grain_types follows it
      // by position. A template without a parent has null in the third place.
      if (auto r = m.positional({"source", "description", "parent", "grain_types", "last_run_at", "updated_at"}, 4,
                                "struct PersistedTemplate with 6 elements");
          !r)
        return std::unexpected(r.error());
    } else if (n.type != T::Object) {
      return invalid_type(n, "struct PersistedTemplate");
    } else if (auto r = m.collect({"source", "description", "parent", "grain_types", "last_run_at", "updated_at"});
               !r) {
      return std::unexpected(r.error());
    }
    PersistedTemplate t;
    // Fixes the order of the checks: when both are absent, source is the one reported.
    for (auto [name, slot] : {std::pair{"source", &t.source}, std::pair{"description", &t.description}}) {
      const JsonNode* f = m.get(name);
      if (!f) return missing(n, name);
      auto s = read_string(*f);
      if (!s) return std::unexpected(s.error());
      *slot = std::move(*s);
    }
    if (const JsonNode* p = m.get("parent")) {
      auto s = read_optional_string(*p);
      if (!s) return std::unexpected(s.error());
      t.parent = std::move(*s);
    }
    const JsonNode* g = m.get("grain_types");
    // Needed for the object form; in the array form the length check has already ensured that this
    // entry exists. An empty list is accepted.
    if (!g) return missing(n, "grain_types");
    auto list = read_string_list(*g);
    if (!list) return std::unexpected(list.error());
    t.grain_types = std::move(*list);
    for (auto [name, slot] : {std::pair{"last_run_at", &t.last_run_at}, std::pair{"updated_at", &t.updated_at}}) {
      if (const JsonNode* f = m.get(name)) {
        auto v = read_optional_u64(*f);
        if (!v) return std::unexpected(v.error());
        *slot = *v;
      }
    }
    return t;
  });
}

}  // namespace orrindb_cal
