/*
 * Turns result payloads and their nested records into JSON through one set of templates that run
 * against either a text writer or a value builder. The w overloads write a whole object, while the
 * members overloads write only a variant's own members inside the object that w has already
 * opened. Each key call is followed by exactly one value, array or object. The public functions at
 * the end only choose the writer, so a member added to a template appears in both forms.
 */
#include "orrindb-cal/src/result_payload.h"


#include "orrindb-cal/src/ast_json.h"
#include "orrindb-cal/src/json_text.h"
#include "orrindb-cal/src/json_value_builder.h"

namespace orrindb_cal {

namespace payload {
// Defined here because CalResultPayload is still incomplete where the header declares Batch;
// comparing the vector needs the full type. Entry order counts, so the same entries in another
// order are unequal.
bool operator==(const Batch& a, const Batch& b) { return a.results == b.results; }
}  // namespace payload

namespace {

using json = nlohmann::json;


// A syntax-tree value in each form: its own compact writer, or its value.
template <class T>
void tree(JsonTextWriter& s, const T& v) {
  // The value's own writer appends straight to the text buffer, with no intermediate JSON value
  // built.
  s.embed([&](std::string& out) { write_json(out, v); });
}
// Chosen by overload on the writer type, which lets the shared templates call tree without knowing
// which form they produce.
template <class T>
void tree(JsonValueBuilder& s, const T& v) {
  s.value(to_json_value(v));
}

template <class S>
void text(S& s, std::string_view k, std::string_view v) {
  s.key(k);
  s.string(v);
}

template <class S>
void count(S& s, std::string_view k, uint64_t v) {
  s.key(k);
  s.unsigned_integer(v);
}

// Keeps the key when the value is absent and writes null, unlike members that are left out
// altogether. A total_available of 7 gives 7, an absent one gives null.
template <class S>
void optional_count(S& s, std::string_view k, const std::optional<uint64_t>& v) {
  s.key(k);
  if (v) {
    s.unsigned_integer(*v);
  } else {
    s.null();
  }
}

template <class S>
void text_list(S& s, std::string_view k, const std::vector<std::string>& v) {
  s.key(k);
  s.begin_array();
  for (const auto& t : v) s.string(t);
  s.end_array();
}

template <class S>
void w(S& s, const CalGrainResult& g) {
  s.begin_object();
  text(s, "hash", g.hash);
  text(s, "grain_type", g.grain_type);
  s.key("score");
  s.number(g.score);
  s.key("fields");
  s.value(g.fields);
  // From here on the members are conditional: an absent one leaves no key behind, not a null. The
  // four members above are written for every grain.
  if (g.score_breakdown) {
    s.key("score_breakdown");
    s.value(*g.score_breakdown);
  }
  if (g.explanation) text(s, "explanation", *g.explanation);
  // Written only when true, so a reader has to take a missing key as false.
  if (g.is_deterministic) {
    s.key("is_deterministic");
    s.boolean(true);
  }
  // Tests presence, not length: a list that is present but empty is still written as an empty
  // array.
  if (g.contested_by) text_list(s, "contested_by", *g.contested_by);
  s.end_object();
}

template <class S>
void grains(S& s, const std::vector<CalGrainResult>& v) {
  s.key("grains");
  s.begin_array();
  for (const auto& g : v) w(s, g);
  s.end_array();
}

template <class S>
void w(S& s, const CalVersionResult& v) {
  s.begin_object();
  text(s, "hash", v.hash);
  text(s, "object", v.object);
  s.key("created_at");
  s.signed_integer(v.created_at);
  s.key("confidence");
  s.number(v.confidence);
  s.key("superseded_by");
  // Null marks a version that nothing supersedes; the key itself stays in place.
  if (v.superseded_by) {
    s.string(*v.superseded_by);
  } else {
    s.null();
  }
  s.end_object();
}

template <class S>
void w(S& s, const SourceMeta& m) {
  s.begin_object();
  text(s, "label", m.label);
  count(s, "tokens_allocated", m.tokens_allocated);
  count(s, "tokens_used", m.tokens_used);
  count(s, "grain_count", m.grain_count);
  s.end_object();
}

template <class S>
void w(S& s, const AccumulatedDelta& d) {
  s.begin_object();
  text(s, "field", d.field);
  s.key("old_value");
  s.number(d.old_value);
  s.key("new_value");
  s.number(d.new_value);
  s.end_object();
}

template <class S>
void w(S& s, const CalQueryPlan& p) {
  s.begin_object();
  text(s, "statement_type", p.statement_type);
  s.key("grain_type");
  if (p.grain_type) {
    s.string(*p.grain_type);
  } else {
    s.null();
  }
  text(s, "query_routing", p.query_routing);
  text_list(s, "index_usage", p.index_usage);
  text(s, "estimated_cost", p.estimated_cost);
  text_list(s, "filters", p.filters);
  text_list(s, "pipeline", p.pipeline);
  s.end_object();
}

// Declared ahead because the Batch overload below calls it for nested payloads, while its
// definition calls the members overloads. Argument-dependent lookup does not search the unnamed
// namespace, so the declaration has to be visible before that use.
template <class S>
void w(S& s, const CalResultPayload& p);

template <class S>
void members(S& s, const payload::Grains& v) {
  grains(s, v.grains);
  optional_count(s, "total_available", v.total_available);
}
template <class S>
void members(S& s, const payload::Exists& v) {
  s.key("exists");
  s.boolean(v.exists);
  text(s, "hash", v.hash);
}
template <class S>
void members(S& s, const payload::Count& v) {
  count(s, "count", v.count);
}
template <class S>
void members(S& s, const payload::History& v) {
  s.key("versions");
  s.begin_array();
  for (const auto& e : v.versions) w(s, e);
  s.end_array();
}
template <class S>
void members(S& s, const payload::Describe& v) {
  s.key("info");
  s.value(v.info);
}
template <class S>
void members(S& s, const payload::Explain& v) {
  s.key("plan");
  w(s, v.plan);
}
template <class S>
void members(S& s, const payload::Batch& v) {
  s.key("results");
  s.begin_object();
  // Recurses through w, so each entry is a complete payload object with its own "type", and a
  // batch may hold further batches.
  for (const auto& [k, nested] : v.results) {
    s.key(k);
    w(s, nested);
  }
  s.end_object();
}
template <class S>
void members(S& s, const payload::Assembled& v) {
  grains(s, v.grains);
  s.key("sources");
  s.begin_array();
  for (const auto& m : v.sources) w(s, m);
  s.end_array();
  count(s, "total_tokens", v.total_tokens);
  s.key("budget_limit");
  if (v.budget_limit) {
    s.unsigned_integer(*v.budget_limit);
  } else {
    s.null();
  }
  s.key("progressive");
  s.boolean(v.progressive);
  optional_count(s, "total_available", v.total_available);
}
template <class S>
void members(S& s, const payload::Diff& v) {
  text(s, "source_hash", v.source_hash);
  text(s, "target_hash", v.target_hash);
  s.key("changes");
  s.begin_array();
  // FieldDiff has its own JSON form and goes through tree, whereas the records defined for results
  // go through w.
  for (const auto& d : v.changes) tree(s, d);
  s.end_array();
}
template <class S>
void members(S& s, const payload::Formatted& v) {
  text(s, "text", v.text);
  text(s, "format", v.format);
  count(s, "grain_count", v.grain_count);
}
template <class S>
void members(S& s, const payload::MultiFormatted& v) {
  s.key("formats");
  s.begin_object();
  // The entry's key becomes the member name and the rendered text its string value.
  for (const auto& [k, t] : v.formats) text(s, k, t);
  s.end_object();
  count(s, "grain_count", v.grain_count);
}
template <class S>
void members(S& s, const payload::Added& v) {
  text(s, "hash", v.hash);
  text(s, "grain_type", v.grain_type);
  // A present count of 0 is still written; only an absent one drops the key. The warnings on the
  // next line go by emptiness instead.
  if (v.extracted_count) count(s, "extracted_count", *v.extracted_count);
  if (!v.extraction_warnings.empty()) text_list(s, "extraction_warnings", v.extraction_warnings);
}
template <class S>
void members(S& s, const payload::Superseded& v) {
  text(s, "old_hash", v.old_hash);
  text(s, "new_hash", v.new_hash);
}
template <class S>
void members(S& s, const payload::Accumulated& v) {
  text(s, "old_hash", v.old_hash);
  text(s, "new_hash", v.new_hash);
  s.key("deltas");
  s.begin_array();
  for (const auto& d : v.deltas) w(s, d);
  s.end_array();
}
template <class S>
void members(S& s, const payload::TemplateDefined& v) {
  text(s, "name", v.name);
}
template <class S>
void members(S& s, const payload::TemplateDropped& v) {
  text(s, "name", v.name);
}
template <class S>
void members(S& s, const payload::QueryDefined& v) {
  text(s, "name", v.name);
}
template <class S>
void members(S& s, const payload::QueryDropped& v) {
  text(s, "name", v.name);
}
template <class S>
void members(S& s, const payload::StreamAssemble& v) {
  s.key("assemble");
  tree(s, v.assemble);
  s.key("with_options");
  s.begin_array();
  // The array is opened and closed outside the loop, so no options give an empty array and not a
  // missing key.
  for (const auto& o : v.with_options) tree(s, o);
  s.end_array();
}
template <class S>
void members(S& s, const payload::Forgotten& v) {
  text(s, "target", v.target);
  count(s, "count", v.count);
}
template <class S>
void members(S& s, const payload::Purged& v) {
  count(s, "count", v.count);
}
template <class S>
void members(S& s, const payload::Unsupported& v) {
  text(s, "statement", v.statement);
  text(s, "message", v.message);
}

// Every members overload must stand above this definition, because the call inside is resolved by
// ordinary lookup from here.
template <class S>
void w(S& s, const CalResultPayload& p) {
  s.begin_object();
  text(s, "type", p.type_name());
  // Picks the overload by the held alternative's type. There is no generic fallback, so a new
  // alternative in Node does not compile until it has a members overload of its own.
  std::visit([&](const auto& v) { members(s, v); }, p.node);
  s.end_object();
}

// Appends to out and keeps what it already holds, which lets callers build a larger text around
// the value.
template <class T>
void text_of(std::string& out, const T& v) {
  JsonTextWriter s(out);
  w(s, v);
}

template <class T>
json value_of(const T& v) {
  JsonValueBuilder s;
  w(s, v);
  return s.take();
}

}  // namespace

// Looks the name up by variant index, so the names must follow the order of Node's alternatives;
// index 2, for example, is "count".
std::string_view CalResultPayload::type_name() const {
  static constexpr std::string_view names[] = {
      "grains", "exists", "count", "history", "describe", "explain", "batch", "assembled",
      "diff", "formatted", "multi_formatted", "added", "superseded", "accumulated",
      "template_defined", "template_dropped", "query_defined", "query_dropped",
      "stream_assemble", "forgotten", "purged", "unsupported"};
  // Checks the number of names only. Two swapped names would still compile and mislabel both
  // kinds, so order has to be kept by hand, here and in Kind.
  static_assert(std::size(names) == std::variant_size_v<Node>);
  return names[node.index()];
}

void serialize(std::string& out, const CalResultPayload& p) { text_of(out, p); }

std::string to_json_text(const CalResultPayload& p) {
  std::string out;
  // Room for a small result without regrowth; longer text still grows as needed.
  out.reserve(128);
  serialize(out, p);
  return out;
}

json to_json_value(const CalResultPayload& p) { return value_of(p); }

// Uses the caller's writer instead of creating one, so the grain lands at the writer's current
// position within a larger document.
void write_grain(JsonTextWriter& s, const CalGrainResult& g) { w(s, g); }

void write_json(std::string& out, const CalGrainResult& v) { text_of(out, v); }
void write_json(std::string& out, const CalVersionResult& v) { text_of(out, v); }
void write_json(std::string& out, const SourceMeta& v) { text_of(out, v); }
void write_json(std::string& out, const AccumulatedDelta& v) { text_of(out, v); }
void write_json(std::string& out, const CalQueryPlan& v) { text_of(out, v); }
json to_json_value(const CalGrainResult& v) { return value_of(v); }
json to_json_value(const CalVersionResult& v) { return value_of(v); }
json to_json_value(const SourceMeta& v) { return value_of(v); }
json to_json_value(const AccumulatedDelta& v) { return value_of(v); }
json to_json_value(const CalQueryPlan& v) { return value_of(v); }

}  // namespace orrindb_cal
