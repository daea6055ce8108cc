// The statements that change the memory. Each turns its statement into a
// JSON field map or arguments, makes one or two facade calls and answers
// with a payload; a store failure is an `unsupported` payload whose message
// names the statement and ends with the store's display text.
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/grain_type_meta.h"
#include "quarn_core/log.h"

namespace orrindb_cal {

// Arrays convert recursively, so nesting is kept at any depth. The result goes straight into a
// field map, and an unbound parameter raises no error here: a caller that must refuse one has to
// look before converting, as execute_add does for its SET values.
Json cal_value_to_json(const Value& value) {
  switch (value.kind) {
    case Value::Kind::String:
    case Value::Kind::Hash:
      return value.text;
    case Value::Kind::Number:
      // JSON has no NaN or infinity. Null is chosen here, so the field map itself already holds
      // null instead of a number that would only turn into null when dumped.
      return std::isfinite(value.number) ? Json(value.number) : Json(nullptr);
    case Value::Kind::Boolean:
      return value.boolean;
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& v : value.values) out.push_back(cal_value_to_json(v));
      return out;
    }
    case Value::Kind::Parameter:
      // A parameter named topic becomes the plain string "$topic", which later code cannot tell
      // from a string literal with the same text.
      return "$" + value.text;
  }
  // Reached only when kind holds a value the switch does not list.
  return nullptr;
}

namespace {

// Events of every executor file are logged under the executor's module.
constexpr const char* kLogModuleFile = "orrindb-cal/src/executor.cpp";

// The level is checked first, so a disabled event costs no formatting. The code and the error are
// dumped as JSON strings, which escapes quotes and line breaks and keeps an event on one line, for
// example: ACCUMULATE internal failure cal_code="CAL-E084" error="...".
void log_event(quarn_core::log::Level level, std::string_view message, std::string_view cal_code,
               const std::optional<std::string_view>& error = std::nullopt) {
  if (!quarn_core::log::enabled(level)) return;
  std::string text = fmt::format("{} cal_code={}", message, Json(std::string(cal_code)).dump());
  // Store text may hold bytes that are not valid UTF-8, and a default dump would throw on them.
  // The replace handler substitutes them, so logging a failure cannot itself fail that way. The -1
  // indent keeps the output compact.
  if (error) text += fmt::format(" error={}", Json(std::string(*error)).dump(-1, ' ', false, Json::error_handler_t::replace));
  quarn_core::log::write_at(level, text, kLogModuleFile, __LINE__);
}

// Assignments are laid over the map passed in: names they do not mention keep their value, and
// when a field is assigned twice the later one wins. ADD starts from an empty object, SUPERSEDE
// from the old grain's fields.
Json field_map(const std::vector<FieldAssignment>& assignments, Json fields = Json::object()) {
  for (const auto& a : assignments) fields[a.field] = cal_value_to_json(a.value);
  return fields;
}

// Starts from the defaults of AddOptions and only ever switches flags on, so the order and
// repetition of options do not matter.
AddOptions add_options(const std::vector<AddWithOption>& options) {
  AddOptions out;
  for (AddWithOption o : options) {
    switch (o) {
      case AddWithOption::ExtractEventDate: out.extract_event_date = true; break;
      case AddWithOption::AutoRelate: out.auto_relate = true; break;
      case AddWithOption::Sync: out.sync = true; break;
      case AddWithOption::ExtractMemories: break;
    }
  }
  return out;
}

// The graph of ADD and SUPERSEDE WORKFLOW: trigger, nodes, edges, the
// node bindings as "sha256:" references and the retry counts of repeated
// edges by their target node.
void put_workflow_graph(Json& fields, const std::optional<std::string>& trigger,
                        const std::vector<std::string>& nodes, const std::vector<GraphEdge>& edges,
                        const std::vector<BindClause>& bindings) {
  if (trigger) fields["trigger"] = *trigger;
  // Nodes and edges are written even when empty, while trigger, bindings and retries appear only
  // when the statement gives them.
  fields["nodes"] = nodes;
  Json edge_list = Json::array();
  Json retries = Json::object();
  for (const auto& e : edges) {
    // The JSON library reads a braced list of pairs that each start with a string as an object, so
    // this is {"src": ..., "dst": ...} and not an array.
    Json edge = {{"src", e.src}, {"dst", e.dst}};
    if (e.cond) edge["cond"] = *e.cond;
    edge_list.push_back(std::move(edge));
    // The count is kept beside the edge list, not in the edge. As the key is the target, edges a
    // to c with repeat 2 and then b to c with repeat 3 leave retries as {"c": 3}.
    if (e.repeat) retries[e.dst] = *e.repeat;
  }
  fields["edges"] = std::move(edge_list);
  if (!bindings.empty()) {
    Json bound = Json::object();
    for (const auto& b : bindings) bound[b.node] = "sha256:" + b.hash;
    fields["bindings"] = std::move(bound);
  }
  if (!retries.empty()) fields["retries"] = std::move(retries);
}

// A SUPERSEDE hash: 64 hex digits, "sha256:" in front allowed.
std::expected<Hash, std::string> parse_supersede_hash(std::string_view text) {
  // Seven is the length of "sha256:". The view is a by-value parameter, so the caller's text is
  // untouched.
  if (text.starts_with("sha256:")) text.remove_prefix(7);
  auto h = Hash::from_hex(text);
  if (!h) return std::unexpected(h.error().to_string());
  return *h;
}

// An extracted count of zero is turned into an absent one, so the payload carries a number only
// when something was extracted.
CalResultPayload added(const Hash& hash, std::string grain_type, uint64_t extracted, std::vector<std::string> w) {
  std::optional<uint64_t> count;
  if (extracted != 0) count = extracted;
  return CalResultPayload{payload::Added{hash.to_string(), std::move(grain_type), count, std::move(w)}};
}

}  // namespace

CalResult<CalResultPayload> CalExecutor::execute_add(const AddStmt& s, const CalStoreFacade& facade) const {
  const uint8_t index = static_cast<uint8_t>(s.grain_type);
  const GrainTypeMeta* meta = grain_type_meta(index);
  const std::string type_name(as_str(s.grain_type));
  if (!meta || !meta->addable)
    return unsupported("add", fmt::format("Grain type '{}' cannot be created via ADD. Addable types: {}.", type_name,
                                          addable_names()));
  // Must come before field_map, which would otherwise store an unbound parameter as the literal
  // text "$name".
  for (const auto& a : s.fields)
    if (a.value.kind == Value::Kind::Parameter)
      return unsupported("add", fmt::format("Unresolved parameter ${} in SET clause. Parameters must be bound via LET.",
                                            a.value.text));
  Json fields = field_map(s.fields);
  // Written after the SET fields, so a REASON replaces a SET value given for add_reason.
  if (!s.reason.empty()) fields["add_reason"] = s.reason;
  // Runs once the statement's fields are in the map, so a namespace set by the statement is
  // already there to be seen.
  inject_write_namespace(fields, facade);
  auto result = facade.cal_add_with_options(type_name, fields, add_options(s.with_options));
  if (!result) return unsupported("add", "ADD failed: " + result.error().to_string());
  return added(result->hash, type_name, result->extracted_count, std::move(result->extraction_warnings));
}

CalResult<CalResultPayload> CalExecutor::execute_add_workflow(const AddWorkflowStmt& s,
                                                              const CalStoreFacade& facade) const {
  Json fields = Json::object();
  fields["name"] = s.name;
  put_workflow_graph(fields, s.trigger, s.nodes, s.edges, s.bindings);
  inject_write_namespace(fields, facade);
  auto result = facade.cal_add_with_options("workflow", fields, add_options(s.with_options));
  if (!result) return unsupported("add workflow", "ADD workflow failed: " + result.error().to_string());
  return added(result->hash, "workflow", 0, {});
}

// A read, change and write: the old grain's fields are copied, the SET clauses laid over them, and
// the store receives the full map, not just the changes. With old fields {subject: a, object: b}
// and SET object = c, it receives {subject: a, object: c}. The grain type comes from the old
// grain, since the call needs one and it is read from there.
CalResult<CalResultPayload> CalExecutor::execute_supersede(const SupersedeStmt& s, const CalStoreFacade& facade) const {
  auto old_hash = parse_supersede_hash(s.hash);
  if (!old_hash) return unsupported("supersede", "invalid hash: " + old_hash.error());
  auto current = facade.get(*old_hash);
  if (!current) return unsupported("supersede", "cannot retrieve grain for SUPERSEDE: " + current.error().to_string());
  // The read can succeed and still hold no grain. The store's not-found error is built by hand
  // here so that this case reads like a failed read.
  if (!*current)
    return unsupported("supersede", "cannot retrieve grain for SUPERSEDE: " +
                                        orrindb_core::OrrinDbError::grain_not_found(*old_hash).to_string());
  Json fields = Json::object();
  // The values are moved out of the local grain, so after this loop its fields must not be read
  // again; only grain_type is still used.
  for (auto& [name, value] : (*current)->fields) fields[name] = std::move(value);
  fields = field_map(s.set_clauses, std::move(fields));
  if (!s.reason.empty()) fields["supersede_reason"] = s.reason;
  auto new_hash = facade.cal_supersede(*old_hash, orrindb_core::as_str((*current)->grain_type), fields);
  if (!new_hash) return unsupported("supersede", "SUPERSEDE failed: " + new_hash.error().to_string());
  return CalResultPayload{payload::Superseded{old_hash->to_string(), new_hash->to_string()}};
}

// Unlike execute_supersede, this does not read the old grain. The map holds only what the
// statement gives, so a trigger or binding left out is not copied over here, and an unknown hash
// can only come to light in cal_supersede.
CalResult<CalResultPayload> CalExecutor::execute_supersede_workflow(const SupersedeWorkflowStmt& s,
                                                                    const CalStoreFacade& facade) const {
  auto old_hash = parse_supersede_hash(s.hash);
  if (!old_hash) return unsupported("supersede workflow", "invalid hash: " + old_hash.error());
  Json fields = Json::object();
  put_workflow_graph(fields, s.trigger, s.nodes, s.edges, s.bindings);
  if (!s.reason.empty()) fields["supersede_reason"] = s.reason;
  auto new_hash = facade.cal_supersede(*old_hash, "workflow", fields);
  if (!new_hash) return unsupported("supersede workflow", "SUPERSEDE workflow failed: " + new_hash.error().to_string());
  return CalResultPayload{payload::Superseded{old_hash->to_string(), new_hash->to_string()}};
}

// Three kinds of store failure leave as errors with their own CAL code; the others become an
// unsupported payload. The reason is passed twice, as supersede_reason in the set map and as an
// argument of its own.
CalResult<CalResultPayload> CalExecutor::execute_accumulate(const AccumulateStmt& s,
                                                            const CalStoreFacade& facade) const {
  using EK = orrindb_core::OrrinDbError::Kind;
  using quarn_core::log::Level;
  Json set_map = field_map(s.set_ops);
  if (!s.reason.empty()) set_map["supersede_reason"] = s.reason;
  auto result = facade.cal_accumulate(as_str(s.grain_type), s.target, s.add_ops, set_map, s.reason);
  if (result)
    return CalResultPayload{
        payload::Accumulated{result->old_hash.to_string(), result->new_hash.to_string(), std::move(result->deltas)}};

  // Subject and relation are taken only from a target resolved by key; for other targets the
  // errors below carry empty strings.
  const bool by_key = s.target.kind == AccumulateTarget::Kind::TipResolved;
  std::string subject = by_key ? s.target.subject : std::string();
  std::string relation = by_key ? s.target.relation : std::string();
  const orrindb_core::OrrinDbError& e = result.error();
  switch (e.kind()) {
    case EK::AccumulateRetryExhausted:
      log_event(Level::Error, "ACCUMULATE retry budget exhausted under sustained contention", "CAL-E083");
      return std::unexpected(CalError::accumulate_retry_exhausted(std::move(subject), std::move(relation), s.span));
    case EK::AccumulateInternal:
      // The store's text goes to the log only. The error returned next is built from the span
      // alone, so the caller does not see the detail.
      log_event(Level::Error, "ACCUMULATE internal failure", "CAL-E084", e.text());
      return std::unexpected(CalError::accumulate_internal_failure(s.span));
    case EK::AccumulateBackpressure:
      log_event(Level::Warn, "ACCUMULATE backpressure rejected", "CAL-E085");
      return std::unexpected(CalError::accumulate_backpressure(std::move(subject), std::move(relation), s.span));
    default:
      return unsupported("accumulate", "ACCUMULATE failed: " + e.to_string());
  }
}

CalResult<CalResultPayload> CalExecutor::execute_forget(const ForgetStmt& s, const CalStoreFacade& facade) const {
  const std::string& text = s.target.value;
  switch (s.target.kind) {
    case ForgetTarget::Kind::Hash: {
      auto hash = Hash::from_hex(text);
      // A malformed hash is an error of the statement, while a failed delete is an unsupported
      // payload.
      if (!hash) return std::unexpected(CalError::invalid_hash(text, s.span));
      if (auto done = facade.cal_delete(*hash); !done)
        return unsupported("forget", "FORGET failed: " + done.error().to_string());
      // The answer repeats the hash as it was written, and the count is a fixed 1 because one hash
      // names one grain; the user and scope branches report the count the store returns.
      return CalResultPayload{payload::Forgotten{"hash:" + text, 1}};
    }
    case ForgetTarget::Kind::User: {
      auto proof = facade.cal_forget_user(text);
      if (!proof) return unsupported("forget", "FORGET USER failed: " + proof.error().to_string());
      return CalResultPayload{payload::Forgotten{"user:" + text, proof->count}};
    }
    case ForgetTarget::Kind::Scope: {
      auto proof = facade.cal_forget_scope(text);
      if (!proof) return unsupported("forget", "FORGET SCOPE failed: " + proof.error().to_string());
      return CalResultPayload{payload::Forgotten{"scope:" + text, proof->count}};
    }
  }
  return unsupported("forget", "FORGET failed: unknown target");
}

CalResult<CalResultPayload> CalExecutor::execute_purge(const PurgeStmt& s, const CalStoreFacade& facade) const {
  std::optional<std::string_view> ns;
  if (s.namespace_) ns = *s.namespace_;
  // Without limits in the statement, the age defaults to 30 days and the limit to 1000. A missing
  // namespace is passed on as absent, not as an empty string.
  auto purged = facade.cal_purge_stale(ns, s.min_age_days.value_or(30.0), s.limit.value_or(1000));
  if (!purged) return unsupported("purge", "PURGE STALE failed: " + purged.error().to_string());
  return CalResultPayload{payload::Purged{*purged}};
}

}  // namespace orrindb_cal
