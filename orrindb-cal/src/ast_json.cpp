/*
 * Serialises the query language's syntax tree to JSON by walking it and sending events (begin,
 * key, value, end) to a sink type S. The overloads of w each write one complete JSON value, while
 * helpers such as recall_members, format_members and graph write only members into an object their
 * caller has already opened. The public functions reach w through text_of, which feeds a text
 * writer over the caller's string, or value_of, which feeds a builder and takes the finished
 * value. Both run the same traversal, so a change to a member here changes both outputs together.
 * Each key must be followed by exactly one value and each begin by its matching end.
 */
#include "orrindb-cal/src/ast_json.h"

#include <nlohmann/json.hpp>

#include "orrindb-cal/src/field_diff.h"
#include "orrindb-cal/src/json_text.h"
#include "orrindb-cal/src/json_value_builder.h"

namespace orrindb_cal {
namespace {

using json = nlohmann::json;

// ---- small helpers shared by every record ----

template <class S>
void member(S& s, std::string_view k, std::string_view v) {
  s.key(k);
  s.string(v);
}

// An absent value has two encodings, chosen by the caller: with omit_absent the member vanishes,
// otherwise it is written as null. For an absent alias that means nothing at all or "alias":null.
// A present but empty string counts as present and is written as "".
template <class S>
void opt_text(S& s, std::string_view k, const std::optional<std::string>& v, bool omit_absent) {
  if (!v) {
    if (omit_absent) return;
    s.key(k);
    s.null();
    return;
  }
  member(s, k, *v);
}

// An empty list still produces the member, as []. Callers that want it left out test for emptiness
// first, as the grain_types member of a template definition does.
template <class S>
void text_list(S& s, std::string_view k, const std::vector<std::string>& v) {
  s.key(k);
  s.begin_array();
  for (const auto& t : v) s.string(t);
  s.end_array();
}

// Batch entries, among others, write statements, yet the body of this overload comes much later.
// The declaration is needed because these templates sit in an unnamed namespace, which
// argument-dependent lookup does not search: a call to w sees only the overloads declared above
// it. A new overload must therefore be declared before the first template that calls it.
template <class S>
void w(S& s, const CalStatement& st);
template <class S>
void w(S& s, const RecallStmt& r);
template <class S>
void w(S& s, const WhereClause& c);

// The tag decides which member carries the payload: "values" for arrays, "name" for parameters and
// "value" for the rest. Array elements are complete tagged objects, written by recursion, so call
// depth grows with the nesting of arrays.
template <class S>
void w(S& s, const Value& v) {
  s.begin_object();
  member(s, "kind", v.kind_name());
  switch (v.kind) {
    case Value::Kind::Number:
      s.key("value");
      s.number(v.number);
      break;
    case Value::Kind::Boolean:
      s.key("value");
      s.boolean(v.boolean);
      break;
    case Value::Kind::Array:
      s.key("values");
      s.begin_array();
      for (const auto& e : v.values) w(s, e);
      s.end_array();
      break;
    case Value::Kind::Parameter: member(s, "name", v.text); break;
    // Every kind without its own case is taken to keep its payload in text. A new kind that stores
    // it elsewhere needs a case, or it will be written from the wrong field without a compile
    // error.
    default: member(s, "value", v.text);
  }
  s.end_object();
}

template <class S>
void values(S& s, std::string_view k, const std::vector<Value>& v) {
  s.key(k);
  s.begin_array();
  for (const auto& e : v) w(s, e);
  s.end_array();
}

// The "default" member appears only when a default is set, and then holds a whole tagged value
// object, not a bare scalar.
template <class S>
void w(S& s, const QueryParam& p) {
  s.begin_object();
  member(s, "name", p.name);
  if (p.default_value) {
    s.key("default");
    w(s, *p.default_value);
  }
  s.end_object();
}

// Conditions may be thousands of levels deep: a task stack, no recursion.
template <class S>
void w(S& s, const Condition& root) {
  // Indexed by the numeric value of Condition::Kind, so the entries must stay in the enum's order
  // and cover all of it. Inserting a kind in the middle of the enum without doing so here would
  // shift the tags after it.
  static constexpr std::string_view names[] = {"comparison", "in",  "not_in", "is_null",
                                               "is_not_null", "contains", "starts_with",
                                               "and", "or", "not", "is_category"};
  // One pending piece of output. Node writes a condition, Key writes just a member name whose
  // value comes from the task popped next, and End closes an object whose children have been
  // written. Only the field matching the kind is read, so the other is left empty.
  struct Task {
    enum Kind : uint8_t { Node, Key, End } kind;
    const Condition* node;
    std::string_view key;
  };
  std::vector<Task> stack{{Task::Node, &root, {}}};
  while (!stack.empty()) {
    // Copied rather than referenced, because the pop ends the element's life and later pushes may
    // reallocate the vector. The reference c taken further down is fine, since it points into the
    // tree and not into the stack.
    const Task t = stack.back();
    stack.pop_back();
    if (t.kind == Task::Key) {
      s.key(t.key);
      continue;
    }
    if (t.kind == Task::End) {
      s.end_object();
      continue;
    }
    const Condition& c = *t.node;
    s.begin_object();
    member(s, "kind", names[static_cast<int>(c.kind)]);
    using K = Condition::Kind;
    switch (c.kind) {
      case K::Comparison:
        member(s, "field", c.field);
        member(s, "comparator", comparator_name(c.comparator));
        s.key("value");
        // The operand goes through the value overload, which does recurse for nested arrays; the
        // task stack covers only the nesting of conditions.
        w(s, c.value);
        break;
      case K::In:
      case K::NotIn:
        member(s, "field", c.field);
        values(s, "values", c.values);
        break;
      case K::IsNull:
      case K::IsNotNull: member(s, "field", c.field); break;
      case K::Contains:
      case K::StartsWith:
        member(s, "field", c.field);
        member(s, "value", c.text);
        break;
      case K::IsCategory:
        member(s, "field", c.field);
        member(s, "category", c.text);
        break;
      case K::And:
      case K::Or:
        // Pushed in reverse of the output order, since the last task pushed runs first: "left",
        // the left node, "right", the right node, then the closing brace. For (A and B) or C, the
        // left node expands into its own five tasks on top of the stack, so all of A and B is
        // written before "right" appears. Both child pointers must be set, because the Node step
        // dereferences them without a test.
        stack.push_back({Task::End, nullptr, {}});
        stack.push_back({Task::Node, c.right.get(), {}});
        stack.push_back({Task::Key, nullptr, "right"});
        stack.push_back({Task::Node, c.left.get(), {}});
        stack.push_back({Task::Key, nullptr, "left"});
        // Goes back to the loop, skipping the end_object after the switch. The object has to stay
        // open for its children, and the End task closes it later; leaf kinds break instead and
        // are closed at once.
        continue;
      case K::Not:
        stack.push_back({Task::End, nullptr, {}});
        stack.push_back({Task::Node, c.inner.get(), {}});
        stack.push_back({Task::Key, nullptr, "inner"});
        continue;
    }
    s.end_object();
  }
}

template <class S>
void w(S& s, const WhereClause& c) {
  s.begin_object();
  s.key("condition");
  w(s, c.condition);
  s.end_object();
}

// The member name is fixed, and only the treatment of absence varies. History statements drop the
// member, while recall, exists, assemble and coalesce statements write null.
template <class S>
void opt_where(S& s, const std::optional<WhereClause>& c, bool omit_absent) {
  if (!c) {
    if (omit_absent) return;
    s.key("where_clause");
    s.null();
    return;
  }
  s.key("where_clause");
  w(s, *c);
}

// The operand's member name depends on the option kind, while its value comes from one of three
// shared optional fields: real, count or text.
template <class S>
void w(S& s, const WithOption& o) {
  s.begin_object();
  member(s, "option", o.name());
  // These three helpers write null when the operand was not given, so the set of members depends
  // on the option kind alone. A cache option without a count gives "ttl_seconds":null.
  auto real = [&](std::string_view k) {
    s.key(k);
    if (o.real) s.number(*o.real); else s.null();
  };
  auto count = [&](std::string_view k) {
    s.key(k);
    if (o.count) s.unsigned_integer(*o.count); else s.null();
  };
  auto text = [&](std::string_view k) { opt_text(s, k, o.text, false); };
  using K = WithOption::Kind;
  switch (o.kind) {
    case K::Diversity: real("lambda"); break;
    case K::Dedup: text("field"); break;
    case K::ProgressiveDisclosure:
    case K::Consistency: text("level"); break;
    case K::Locale: text("tag"); break;
    case K::Cache: count("ttl_seconds"); break;
    case K::Rerank:
    case K::LlmRerank: text("model"); break;
    case K::RecencyWeight: real("weight"); break;
    case K::MinScore: real("score"); break;
    case K::MultiHop: count("hops"); break;
    case K::SessionAffinity:
    case K::SubjectAffinity: real("boost"); break;
    case K::SessionCoverage: count("min_per_ns"); break;
    case K::MaxNamespaces: count("max"); break;
    case K::Exhaustive: count("max_rounds"); break;
    // The one kind that uses two operands. A count of 2 and a real of 0.5 give
    // "min_per_session":2,"min_score":0.5.
    case K::SessionCensus:
      count("min_per_session");
      real("min_score");
      break;
    // Kinds not listed have no operand members, so their object holds just the "option" tag.
    default: break;
  }
  s.end_object();
}

template <class S>
void with_options(S& s, const std::vector<WithOption>& v, bool omit_empty) {
  if (v.empty() && omit_empty) return;
  s.key("with_options");
  s.begin_array();
  for (const auto& o : v) w(s, o);
  s.end_array();
}

// Absent sections are left out instead of being written as null, so a record with none set becomes
// {}.
template <class S>
void w(S& s, const TemplateSectionSources& t) {
  s.begin_object();
  opt_text(s, "header", t.header, true);
  opt_text(s, "element", t.element, true);
  opt_text(s, "element_summary", t.element_summary, true);
  opt_text(s, "element_omit", t.element_omit, true);
  opt_text(s, "source_break", t.source_break, true);
  opt_text(s, "footer", t.footer, true);
  s.end_object();
}

// The members of a format after its tag.
template <class S>
void format_members(S& s, const FormatSpec& f) {
  member(s, "format", f.name());
  // The single text field is written as "name" or "template" depending on the kind, and inline
  // templates use the sections record instead. Kinds that reach the default are fully described by
  // their "format" tag.
  switch (f.kind) {
    case FormatSpec::Kind::Preset:
    case FormatSpec::Kind::TemplateRef: member(s, "name", f.text); break;
    case FormatSpec::Kind::Template: member(s, "template", f.text); break;
    case FormatSpec::Kind::TemplateInline:
      s.key("sections");
      w(s, f.sections);
      break;
    default: break;
  }
}

// A single format is written flat, with its members beside "kind". In the multi form each format
// gets an object of its own under "format", which keeps its members apart from the alias.
template <class S>
void w(S& s, const FormatClause& f) {
  s.begin_object();
  if (f.kind == FormatClause::Kind::Single) {
    member(s, "kind", "single");
    format_members(s, f.single);
  } else {
    member(s, "kind", "multi");
    s.key("formats");
    s.begin_array();
    for (const auto& a : f.multi) {
      s.begin_object();
      // The alias is written even when absent, as null, so each entry has the same two members.
      opt_text(s, "alias", a.alias, false);
      s.key("format");
      s.begin_object();
      format_members(s, a.format);
      s.end_object();
      s.end_object();
    }
    s.end_array();
  }
  s.end_object();
}

template <class S>
void w(S& s, const PipelineStage& p) {
  s.begin_object();
  member(s, "stage", p.name());
  using K = PipelineStage::Kind;
  switch (p.kind) {
    case K::Select: text_list(s, "fields", p.fields); break;
    case K::OrderBy:
      member(s, "field", p.field);
      s.key("descending");
      s.boolean(p.descending);
      break;
    case K::Limit:
    case K::Offset:
      s.key("value");
      s.unsigned_integer(p.value);
      break;
    case K::GroupBy: member(s, "field", p.field); break;
    case K::Project:
      s.key("fields");
      s.begin_array();
      for (const auto& f : p.project) {
        s.begin_object();
        member(s, "field", f.field);
        opt_text(s, "alias", f.alias, false);
        s.end_object();
      }
      s.end_array();
      break;
    case K::Filter:
      s.key("condition");
      // A filter stage may lack a condition; the key has already been written by then, so null
      // must follow it.
      if (p.condition) w(s, *p.condition); else s.null();
      break;
    default: break;
  }
  s.end_object();
}

// With omit_empty the whole member disappears for an empty pipeline; without it the member would
// be [].
template <class S>
void pipeline(S& s, const std::vector<PipelineStage>& v, bool omit_empty) {
  if (v.empty() && omit_empty) return;
  s.key("pipeline");
  s.begin_array();
  for (const auto& p : v) w(s, p);
  s.end_array();
}

// The map iterates in key order and holds each key once, so equal maps give identical text and the
// object has no repeated members.
template <class S>
void user_vars(S& s, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  s.key("user_vars");
  s.begin_object();
  for (const auto& [k, v] : m) member(s, k, v);
  s.end_object();
}

// The statement pointer must be set, as it is dereferenced unchecked. This call leads back into
// the statement overload, so a batch nested in a batch recurses. The parts after the statement are
// written only when they hold something.
template <class S>
void w(S& s, const BatchEntry& e) {
  s.begin_object();
  s.key("statement");
  w(s, *e.statement);
  pipeline(s, e.pipeline, true);
  with_options(s, e.with_options, true);
  if (e.format) {
    s.key("format");
    w(s, *e.format);
  }
  user_vars(s, e.user_vars);
  s.end_object();
}

// RECALL members after the caller's tag.
template <class S>
void recall_members(S& s, const RecallStmt& r) {
  // From here to "limit" every member is always written, with null for an absent clause, so
  // readers can count on the keys being there. Only "as_format" at the end is left out when unset.
  member(s, "grain_type", as_str(r.grain_type));
  s.key("about");
  if (r.about) {
    s.begin_object();
    member(s, "text", r.about->text);
    s.end_object();
  } else {
    s.null();
  }
  opt_where(s, r.where_clause, false);
  s.key("recent");
  if (r.recent) {
    s.begin_object();
    s.key("count");
    s.unsigned_integer(r.recent->count);
    s.end_object();
  } else {
    s.null();
  }
  // Generic over the clause type, so it accepts any optional whose content has an expression
  // field. An absent clause gives "since":null, a present one "since":{"expression":"..."}.
  auto expression = [&](std::string_view k, const auto& clause, std::string_view inner) {
    s.key(k);
    if (!clause) {
      s.null();
      return;
    }
    s.begin_object();
    member(s, inner, clause->expression);
    s.end_object();
  };
  expression("since", r.since, "expression");
  expression("until", r.until, "expression");
  s.key("like");
  if (r.like) {
    s.begin_object();
    member(s, "text", r.like->text);
    s.end_object();
  } else {
    s.null();
  }
  s.key("between");
  if (r.between) {
    s.begin_object();
    member(s, "start", r.between->start);
    member(s, "end", r.between->end);
    s.end_object();
  } else {
    s.null();
  }
  s.key("contradictions");
  if (r.contradictions) {
    s.begin_object();
    s.key("inner");
    // Three states stay distinct: null for no clause, {"inner":null} for a clause without an inner
    // part, and {"inner":{...}} for a clause with one.
    if (r.contradictions->inner) w(s, *r.contradictions->inner); else s.null();
    s.end_object();
  } else {
    s.null();
  }
  s.key("limit");
  if (r.limit) s.unsigned_integer(*r.limit); else s.null();
  if (r.as_format) {
    s.key("as_format");
    w(s, *r.as_format);
  }
}

// A query source has its recall members written flat beside the "query" tag, not nested under
// another key. The query pointer must be set for that kind. The switch has no default, so a new
// kind would produce an empty object until it gets a case.
template <class S>
void w(S& s, const Source& src) {
  s.begin_object();
  switch (src.kind) {
    case Source::Kind::Query:
      member(s, "kind", "query");
      recall_members(s, *src.query);
      break;
    case Source::Kind::Parameter:
      member(s, "kind", "parameter");
      member(s, "name", src.name);
      break;
    case Source::Kind::Hashes:
      member(s, "kind", "hashes");
      text_list(s, "hashes", src.hashes);
      break;
  }
  s.end_object();
}

// ASSEMBLE members after the caller's tag (or alone, in the payload form).
template <class S>
void assemble_members(S& s, const AssembleStmt& a) {
  member(s, "topic", a.topic);
  s.key("from");
  w(s, a.from);
  opt_where(s, a.where_clause, false);
  opt_text(s, "context_name", a.context_name, true);
  // Absent and empty differ here: an unset optional leaves the member out, while a set but empty
  // list is written as []. The same holds for "priority" below.
  if (a.sources) {
    s.key("sources");
    s.begin_array();
    for (const auto& n : *a.sources) {
      s.begin_object();
      member(s, "label", n.label);
      s.key("query");
      w(s, *n.query);
      with_options(s, n.with_options, true);
      s.end_object();
    }
    s.end_array();
  }
  if (a.budget) {
    s.key("budget");
    s.begin_object();
    s.key("tokens");
    s.unsigned_integer(a.budget->tokens);
    member(s, "unit", a.budget->unit == BudgetUnit::Tokens ? "tokens" : "grains");
    s.end_object();
  }
  if (a.priority) {
    s.key("priority");
    s.begin_array();
    for (const auto& p : *a.priority) {
      s.begin_object();
      member(s, "label", p.label);
      s.key("weight");
      s.number(p.weight);
      s.end_object();
    }
    s.end_array();
  }
  if (a.format) {
    s.key("format");
    w(s, *a.format);
  }
  opt_text(s, "for_whom", a.for_whom, true);
  // This is a plain list without an optional around it, so empty is its only form of absence and
  // the member is dropped. Each entry carries the fixed tag "dedup", and its field is null when
  // not given.
  if (!a.assemble_with.empty()) {
    s.key("assemble_with");
    s.begin_array();
    for (const auto& d : a.assemble_with) {
      s.begin_object();
      member(s, "kind", "dedup");
      opt_text(s, "field", d.field, false);
      s.end_object();
    }
    s.end_array();
  }
  with_options(s, a.with_options, true);
  // Written only when true, so a missing member means false.
  if (a.streaming) {
    s.key("streaming");
    s.boolean(true);
  }
}

// An array of field and value pairs instead of one object, which keeps the order of the
// assignments and allows the same field to appear twice.
template <class S>
void assignments(S& s, std::string_view k, const std::vector<FieldAssignment>& v) {
  s.key(k);
  s.begin_array();
  for (const auto& a : v) {
    s.begin_object();
    member(s, "field", a.field);
    s.key("value");
    w(s, a.value);
    s.end_object();
  }
  s.end_array();
}

// Uses the same member name as with_options, but is written even when empty, as []. Its entries
// have a tag and no operands.
template <class S>
void add_options(S& s, const std::vector<AddWithOption>& v) {
  s.key("with_options");
  s.begin_array();
  for (auto o : v) {
    s.begin_object();
    member(s, "option", add_with_option_name(o));
    s.end_object();
  }
  s.end_array();
}

// Shared by the statements that add and supersede a workflow, so both write the same graph
// members. It opens no object of its own; the caller's must already be open.
template <class S>
void graph(S& s, const std::optional<std::string>& trigger, const std::vector<std::string>& nodes,
           const std::vector<GraphEdge>& edges, const std::vector<BindClause>& bindings) {
  opt_text(s, "trigger", trigger, false);
  text_list(s, "nodes", nodes);
  s.key("edges");
  s.begin_array();
  for (const auto& e : edges) {
    s.begin_object();
    member(s, "src", e.src);
    member(s, "dst", e.dst);
    opt_text(s, "cond", e.cond, false);
    // An edge without a repeat count gets null, which stays distinct from an explicit 0.
    s.key("repeat");
    if (e.repeat) s.unsigned_integer(*e.repeat); else s.null();
    s.end_object();
  }
  s.end_array();
  s.key("bindings");
  s.begin_array();
  for (const auto& b : bindings) {
    s.begin_object();
    member(s, "node", b.node);
    member(s, "hash", b.hash);
    s.end_object();
  }
  s.end_array();
}

// The result has one of two shapes: a bare string such as "server" for targets without an
// argument, or an object with one member, such as {"query":"<name>"}, for those with one. A
// missing grain type keeps the object shape, as {"fields":null}, so it cannot be confused with a
// bare string.
template <class S>
void w(S& s, const DescribeTarget& t) {
  using K = DescribeTarget::Kind;
  // Indexed by the numeric value of DescribeTarget::Kind and must follow the enum's order. The
  // entry picked serves as the member name or as the whole value, depending on the shape.
  static constexpr std::string_view names[] = {"grain_type", "schema", "capabilities", "server", "fields",
                                               "templates", "grammar", "queries", "query"};
  const std::string_view name = names[static_cast<int>(t.kind)];
  switch (t.kind) {
    case K::GrainType:
    case K::Fields:
      s.begin_object();
      s.key(name);
      if (t.grain_type) s.string(as_str(*t.grain_type)); else s.null();
      s.end_object();
      break;
    case K::Query:
      s.begin_object();
      member(s, name, t.name);
      s.end_object();
      break;
    default: s.string(name);
  }
}

// Writes the tag first and then lets the visitor add the members of whichever statement type the
// variant holds, all into the same object. Explain, batch and set statements reach further nodes
// from here, so call depth follows the nesting of statements.
template <class S>
void w(S& s, const CalStatement& st) {
  s.begin_object();
  member(s, "kind", st.kind_name());
  std::visit(
      [&s](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, RecallStmt>) {
          recall_members(s, n);
        } else if constexpr (std::is_same_v<T, SetOpStmt>) {
          member(s, "op", set_operator_name(n.op));
          s.key("operands");
          s.begin_array();
          for (const auto& o : n.operands) w(s, o);
          s.end_array();
        } else if constexpr (std::is_same_v<T, ExistsStmt>) {
          member(s, "grain_type", as_str(n.grain_type));
          opt_where(s, n.where_clause, false);
          s.key("about");
          if (n.about) {
            s.begin_object();
            member(s, "text", n.about->text);
            s.end_object();
          } else {
            s.null();
          }
        } else if constexpr (std::is_same_v<T, AssembleStmt>) {
          assemble_members(s, n);
        } else if constexpr (std::is_same_v<T, HistoryStmt>) {
          member(s, "hash", n.hash);
          opt_where(s, n.where_clause, true);
          opt_text(s, "diff_target", n.diff_target, true);
        } else if constexpr (std::is_same_v<T, ExplainStmt>) {
          s.key("inner");
          w(s, *n.inner);
        } else if constexpr (std::is_same_v<T, DescribeStmt>) {
          s.key("target");
          w(s, n.target);
        } else if constexpr (std::is_same_v<T, BatchStmt>) {
          s.key("statements");
          s.begin_array();
          for (const auto& e : n.statements) w(s, e);
          s.end_array();
          // Added next to "statements", not in place of it. Each labelled entry is a two-element
          // array, [label, entry], which keeps the list's order and any repeated label, as an
          // object keyed by label might not.
          if (n.labeled) {
            s.key("labeled");
            s.begin_array();
            for (const auto& [label, e] : *n.labeled) {
              s.begin_array();
              s.string(label);
              w(s, e);
              s.end_array();
            }
            s.end_array();
          }
        } else if constexpr (std::is_same_v<T, CoalesceStmt>) {
          member(s, "grain_type", as_str(n.grain_type));
          opt_where(s, n.where_clause, false);
          // Branches and the else branch are left out when there are none, while the where clause
          // above is written as null.
          if (!n.branches.empty()) {
            s.key("branches");
            s.begin_array();
            for (const auto& b : n.branches) {
              s.begin_object();
              s.key("query");
              w(s, *b.query);
              s.end_object();
            }
            s.end_array();
          }
          if (n.else_branch) {
            s.key("else_branch");
            w(s, *n.else_branch);
          }
        } else if constexpr (std::is_same_v<T, AddStmt>) {
          member(s, "grain_type", as_str(n.grain_type));
          assignments(s, "fields", n.fields);
          member(s, "reason", n.reason);
          add_options(s, n.with_options);
        } else if constexpr (std::is_same_v<T, AddWorkflowStmt>) {
          member(s, "name", n.name);
          graph(s, n.trigger, n.nodes, n.edges, n.bindings);
          member(s, "reason", n.reason);
          add_options(s, n.with_options);
        } else if constexpr (std::is_same_v<T, SupersedeStmt>) {
          member(s, "hash", n.hash);
          assignments(s, "set_clauses", n.set_clauses);
          member(s, "reason", n.reason);
        } else if constexpr (std::is_same_v<T, SupersedeWorkflowStmt>) {
          member(s, "hash", n.hash);
          graph(s, n.trigger, n.nodes, n.edges, n.bindings);
          member(s, "reason", n.reason);
        } else if constexpr (std::is_same_v<T, AccumulateStmt>) {
          member(s, "grain_type", as_str(n.grain_type));
          s.key("target");
          s.begin_object();
          // A hash target names its grain directly; any other kind is written as "tip_resolved"
          // with subject, relation and a namespace that may be null.
          if (n.target.kind == AccumulateTarget::Kind::Hash) {
            member(s, "kind", "hash");
            member(s, "hash", n.target.hash);
          } else {
            member(s, "kind", "tip_resolved");
            member(s, "subject", n.target.subject);
            member(s, "relation", n.target.relation);
            opt_text(s, "namespace", n.target.namespace_, false);
          }
          s.end_object();
          s.key("add_ops");
          s.begin_array();
          for (const auto& d : n.add_ops) {
            s.begin_object();
            member(s, "field", d.field);
            s.key("delta");
            s.number(d.delta);
            s.end_object();
          }
          s.end_array();
          assignments(s, "set_ops", n.set_ops);
          member(s, "reason", n.reason);
        } else if constexpr (std::is_same_v<T, RevertStmt>) {
          member(s, "hash", n.hash);
          member(s, "reason", n.reason);
        } else if constexpr (std::is_same_v<T, ForgetStmt>) {
          // Two parallel tables, both indexed by the target kind: the first gives the tag, the
          // second the name of the member holding the value. They differ for the middle entry,
          // where the target becomes {"kind":"user","user_id":"..."}. Both must follow the enum's
          // order.
          static constexpr std::string_view kinds[] = {"hash", "user", "scope"};
          static constexpr std::string_view keys[] = {"hash", "user_id", "scope"};
          s.key("target");
          s.begin_object();
          member(s, "kind", kinds[static_cast<int>(n.target.kind)]);
          member(s, keys[static_cast<int>(n.target.kind)], n.target.value);
          s.end_object();
        } else if constexpr (std::is_same_v<T, PurgeStmt>) {
          // All three limits of a purge are always written, so an unset one is visible as null and
          // not confused with 0 or an empty string.
          s.key("min_age_days");
          if (n.min_age_days) s.number(*n.min_age_days); else s.null();
          opt_text(s, "namespace", n.namespace_, false);
          s.key("limit");
          if (n.limit) s.unsigned_integer(*n.limit); else s.null();
        } else if constexpr (std::is_same_v<T, DefineTemplateStmt>) {
          member(s, "name", n.name);
          opt_text(s, "description", n.description, true);
          opt_text(s, "parent", n.parent, true);
          if (!n.grain_types.empty()) text_list(s, "grain_types", n.grain_types);
          member(s, "source", n.source);
          // Written in addition to "source", which is there in every case.
          if (n.sections) {
            s.key("sections");
            w(s, *n.sections);
          }
        } else if constexpr (std::is_same_v<T, DefineQueryStmt>) {
          member(s, "name", n.name);
          opt_text(s, "description", n.description, true);
          if (!n.params.empty()) {
            s.key("params");
            s.begin_array();
            for (const auto& p : n.params) w(s, p);
            s.end_array();
          }
          member(s, "body", n.body);
        } else if constexpr (std::is_same_v<T, RunQueryStmt>) {
          member(s, "name", n.name);
          if (!n.bindings.empty()) {
            s.key("bindings");
            s.begin_array();
            // Each binding becomes a [name, value] pair, in the order in which the container
            // yields them, with the value as a tagged object.
            for (const auto& [name, v] : n.bindings) {
              s.begin_array();
              s.string(name);
              w(s, v);
              s.end_array();
            }
            s.end_array();
          }
        } else {  // DropTemplateStmt, DropQueryStmt
          // The last branch takes every statement type not matched above. A new type with a name
          // field would compile here and lose its other members, so it needs its own branch.
          member(s, "name", n.name);
        }
      },
      st.node);
  s.end_object();
}

// A change carries both sides, "old" from value and "new" from new_value. Additions and removals
// have one side, taken from value in both cases. The names table must follow the order of
// FieldDiff::Kind.
template <class S>
void w(S& s, const FieldDiff& d) {
  static constexpr std::string_view names[] = {"added", "removed", "changed"};
  s.begin_object();
  member(s, "kind", names[static_cast<int>(d.kind)]);
  member(s, "field", d.field);
  if (d.kind == FieldDiff::Kind::Changed) {
    s.key("old");
    s.value(d.value);
    s.key("new");
    s.value(d.new_value);
  } else {
    s.key("value");
    s.value(d.value);
  }
  s.end_object();
}

// The same record inside a CalStatement goes through the visitor and gets a "kind" member first;
// passed directly, it starts with "topic".
template <class S>
void w(S& s, const AssembleStmt& a) {
  s.begin_object();
  assemble_members(s, a);
  s.end_object();
}

// The overload of w is chosen by the static type of v. This template has to stay below all the
// overloads it serves, since those declared later would not be found.
template <class T>
void text_of(std::string& out, const T& v) {
  JsonTextWriter s(out);
  w(s, v);
}

// The value is taken only after w has returned, when the outermost object has been closed and the
// tree is complete.
template <class T>
json value_of(const T& v) {
  JsonValueBuilder s;
  w(s, v);
  return s.take();
}

}  // namespace

// Plain functions that instantiate the templates above for each exported type, so callers need
// only the header. Exporting another type takes a w overload, one function here, its counterpart
// below and both declarations.
void write_json(std::string& out, const CalStatement& v) { text_of(out, v); }
void write_json(std::string& out, const BatchEntry& v) { text_of(out, v); }
void write_json(std::string& out, const PipelineStage& v) { text_of(out, v); }
void write_json(std::string& out, const FieldDiff& v) { text_of(out, v); }
void write_json(std::string& out, const Condition& v) { text_of(out, v); }
void write_json(std::string& out, const Value& v) { text_of(out, v); }
void write_json(std::string& out, const QueryParam& v) { text_of(out, v); }
void write_json(std::string& out, const WithOption& v) { text_of(out, v); }
void write_json(std::string& out, const FormatClause& v) { text_of(out, v); }
void write_json(std::string& out, const AssembleStmt& v) { text_of(out, v); }

// Mirrors the text functions type for type. Object members come out ordered by key here, so the
// order of writes above shows only in the text form.
json to_json_value(const CalStatement& v) { return value_of(v); }
json to_json_value(const BatchEntry& v) { return value_of(v); }
json to_json_value(const PipelineStage& v) { return value_of(v); }
json to_json_value(const FieldDiff& v) { return value_of(v); }
json to_json_value(const Condition& v) { return value_of(v); }
json to_json_value(const Value& v) { return value_of(v); }
json to_json_value(const QueryParam& v) { return value_of(v); }
json to_json_value(const WithOption& v) { return value_of(v); }
json to_json_value(const FormatClause& v) { return value_of(v); }
json to_json_value(const AssembleStmt& v) { return value_of(v); }

}  // namespace orrindb_cal
