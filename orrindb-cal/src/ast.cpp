/*
 * Turns syntax-tree enums and literals into text, and gives the condition tree its deep
 * operations. Names come from constant tables indexed by an enum's number or the variant's index,
 * so each table must list its words in declaration order; no range is checked. Literals are
 * written by two recursive appenders, one for display and one for debugging. Copying, comparing
 * and freeing a condition each keep a vector of pending nodes, so depth costs heap memory and not
 * call frames.
 */
#include "orrindb-cal/src/ast.h"

#include "orrindb-cal/src/text_util.h"
#include "orrindb-text/number_text.h"

namespace orrindb_cal {
namespace {

// Index i here and in kSingular belongs to the value i of both grain-type enums: 3 is workflows
// and workflow. The extra word "all" has to stay last, since kSingular has no entry beside it.
constexpr std::string_view kPlural[] = {"facts",      "events",      "states",     "workflows",
                                        "tools",      "observations", "goals",     "reasonings",
                                        "consensuses", "consents",   "skills",     "all"};
constexpr std::string_view kSingular[] = {"fact", "event",     "state",     "workflow",
                                          "tool", "observation", "goal",    "reasoning",
                                          "consensus", "consent", "skill"};

}  // namespace

std::string_view as_str(GrainTypePlural t) { return kPlural[static_cast<int>(t)]; }
std::string_view as_str(GrainTypeSingular t) { return kSingular[static_cast<int>(t)]; }

std::optional<GrainTypePlural> parse_grain_type_plural(std::string_view word) {
  if (word.empty()) return std::nullopt;
  const std::string w = ascii_lower(word);
  if (w == "*" || w == "all" || w == "grains") return GrainTypePlural::All;
  // The bound is the size of kSingular; index 11 exists in kPlural only. Its word "all" needs no
  // pass here because the test above has already caught it.
  for (int i = 0; i < 11; ++i)
    if (w == kPlural[i] || w == kSingular[i]) return static_cast<GrainTypePlural>(i);
  return std::nullopt;
}

std::optional<GrainTypeSingular> parse_grain_type_singular(std::string_view word) {
  const std::string w = ascii_lower(word);
  for (int i = 0; i < 11; ++i)
    if (w == kSingular[i]) return static_cast<GrainTypeSingular>(i);
  return std::nullopt;
}

// ---- Value ----

std::string_view Value::kind_name() const {
  static constexpr std::string_view names[] = {"string", "number", "boolean", "array", "hash", "parameter"};
  return names[static_cast<int>(kind)];
}

// Looks only at the member the kind uses, so leftovers in the others do not matter. Numbers
// compare as doubles: 0 equals -0, and NaN is unequal even to itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Number: return a.number == b.number;
    case Value::Kind::Boolean: return a.boolean == b.boolean;
    case Value::Kind::Array: return a.values == b.values;
    default: return a.text == b.text;
  }
}

namespace {

void append_text(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::String:
      out.push_back('"');
      out.append(v.text);
      out.push_back('"');
      break;
    case Value::Kind::Number: orrindb_text::append_plain_decimal(out, v.number); break;
    case Value::Kind::Boolean: out.append(v.boolean ? "true" : "false"); break;
    // Elements recurse into the same buffer, so a nested list needs no temporary strings. An empty
    // array gives [].
    case Value::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.values.size(); ++i) {
        if (i) out.append(", ");
        append_text(out, v.values[i]);
      }
      out.push_back(']');
      break;
    case Value::Kind::Hash:
      out.push_back('#');
      out.append(v.text);
      break;
    case Value::Kind::Parameter:
      out.push_back('$');
      out.append(v.text);
      break;
  }
}

// Each case opens the brace and leaves it open; the line after the switch closes it once for all
// kinds. An empty array gives Array { values: [] }.
void append_debug(std::string& out, const Value& v) {
  static constexpr std::string_view names[] = {"String", "Number", "Boolean", "Array", "Hash", "Parameter"};
  out.append(names[static_cast<int>(v.kind)]);
  switch (v.kind) {
    case Value::Kind::Number:
      out.append(" { value: ");
      out.append(orrindb_text::debug_number(v.number));
      break;
    case Value::Kind::Boolean:
      out.append(" { value: ");
      out.append(v.boolean ? "true" : "false");
      break;
    case Value::Kind::Array:
      out.append(" { values: [");
      for (size_t i = 0; i < v.values.size(); ++i) {
        if (i) out.append(", ");
        append_debug(out, v.values[i]);
      }
      out.push_back(']');
      break;
    case Value::Kind::Parameter:
      out.append(" { name: ");
      append_debug_quoted(out, v.text);
      break;
    default:
      out.append(" { value: ");
      append_debug_quoted(out, v.text);
  }
  out.append(" }");
}

}  // namespace

std::string Value::to_text() const {
  std::string out;
  append_text(out, *this);
  return out;
}

std::string Value::debug() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

// ---- Condition: iterative copy, comparison and destruction ----

void Condition::copy_from(const Condition& o) {
  // A node still to be filled: src in the tree being read, dst a blank node its new parent already
  // owns. Both point at nodes outside the vector, so its growth does not invalidate them.
  struct Job {
    const Condition* src;
    Condition* dst;
  };
  std::vector<Job> stack;
  auto copy_node = [&stack](const Condition& s, Condition& d) {
    d.kind = s.kind;
    d.span = s.span;
    d.field = s.field;
    d.comparator = s.comparator;
    d.value = s.value;
    d.values = s.values;
    d.text = s.text;
    // A missing source child leaves the target as it was, so the destination must start without
    // children. The copy constructor, the one caller, guarantees that.
    auto child = [&stack](const std::unique_ptr<Condition>& from, std::unique_ptr<Condition>& to) {
      if (!from) return;
      to = std::make_unique<Condition>();
      stack.push_back({from.get(), to.get()});
    };
    child(s.left, d.left);
    child(s.right, d.right);
    child(s.inner, d.inner);
  };
  copy_node(o, *this);
  while (!stack.empty()) {
    // Taken by value before the pop, because copy_node pushes onto this same vector and may
    // reallocate it.
    const Job j = stack.back();
    stack.pop_back();
    copy_node(*j.src, *j.dst);
  }
}

Condition::Condition(const Condition& o) { copy_from(o); }

Condition& Condition::operator=(const Condition& o) {
  if (this != &o) {
    // The copy is complete before the old tree is released. The target therefore survives a failed
    // allocation, and assigning a node's own descendant, as in c = *c.left, works.
    Condition copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Moves children out of a node before that node dies. When c leaves scope in the loop it is
// already childless, so its own destructor returns at the first test and the recursion ends one
// level down.
Condition::~Condition() {
  if (!left && !right && !inner) return;
  std::vector<std::unique_ptr<Condition>> stack;
  auto take = [&stack](Condition& c) {
    if (c.left) stack.push_back(std::move(c.left));
    if (c.right) stack.push_back(std::move(c.right));
    if (c.inner) stack.push_back(std::move(c.inner));
  };
  take(*this);
  while (!stack.empty()) {
    std::unique_ptr<Condition> c = std::move(stack.back());
    stack.pop_back();
    take(*c);
  }
}

// Checks a pair's own fields before its children and stops at the first difference. There is no
// shortcut for identical addresses, so a tree holding a NaN number is unequal even to itself.
bool operator==(const Condition& a, const Condition& b) {
  std::vector<std::pair<const Condition*, const Condition*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x->kind != y->kind || x->span != y->span || x->field != y->field ||
        x->comparator != y->comparator || !(x->value == y->value) || x->values != y->values ||
        x->text != y->text)
      return false;
    const std::unique_ptr<Condition>* xs[] = {&x->left, &x->right, &x->inner};
    const std::unique_ptr<Condition>* ys[] = {&y->left, &y->right, &y->inner};
    for (int i = 0; i < 3; ++i) {
      // Passes only when both children are present or both absent, so testing one side below is
      // enough to dereference both.
      if (!*xs[i] != !*ys[i]) return false;
      if (*xs[i]) stack.push_back({xs[i]->get(), ys[i]->get()});
    }
  }
  return true;
}

Condition Condition::comparison(std::string field, Comparator c, Value v, std::optional<Span> s) {
  Condition n;
  n.kind = Kind::Comparison;
  n.field = std::move(field);
  n.comparator = c;
  n.value = std::move(v);
  n.span = s;
  return n;
}

Condition Condition::in_list(Kind k, std::string field, std::vector<Value> v, std::optional<Span> s) {
  Condition n;
  n.kind = k;
  n.field = std::move(field);
  n.values = std::move(v);
  n.span = s;
  return n;
}

// Serves leaves with a field and at most one text: IsNull and IsNotNull leave text empty, while
// Contains, StartsWith and IsCategory fill it. The kind is not checked.
Condition Condition::unary_field(Kind k, std::string field, std::string text, std::optional<Span> s) {
  Condition n;
  n.kind = k;
  n.field = std::move(field);
  n.text = std::move(text);
  n.span = s;
  return n;
}

// Operands come by value and are moved to the heap, so a caller that moves its chain in copies no
// nodes. a AND b AND c is binary(And, binary(And, a, b), c).
Condition Condition::binary(Kind k, Condition l, Condition r, std::optional<Span> s) {
  Condition n;
  n.kind = k;
  n.left = std::make_unique<Condition>(std::move(l));
  n.right = std::make_unique<Condition>(std::move(r));
  n.span = s;
  return n;
}

Condition Condition::negation(Condition inner, std::optional<Span> s) {
  Condition n;
  n.kind = Kind::Not;
  n.inner = std::make_unique<Condition>(std::move(inner));
  n.span = s;
  return n;
}

// ---- names ----

std::string TemplateSectionSources::to_source() const {
  std::string out;
  // An absent section writes nothing, but a present one with empty text still writes its keyword
  // and braces.
  auto section = [&out](std::string_view keyword, const std::optional<std::string>& text) {
    if (!text) return;
    out.append(keyword);
    out.append(" {\n");
    out.append(*text);
    out.append("\n}\n");
  };
  section("HEADER", header);
  section("ELEMENT", element);
  section("ELEMENT_SUMMARY", element_summary);
  section("ELEMENT_OMIT", element_omit);
  section("SOURCE_BREAK", source_break);
  section("FOOTER", footer);
  return out;
}

std::string_view FormatSpec::name() const {
  static constexpr std::string_view names[] = {"sml", "toon", "markdown", "json", "yaml",
                                               "text", "triples", "csv", "table", "preset",
                                               "template", "template_ref", "template_inline"};
  return names[static_cast<int>(kind)];
}

std::string_view WithOption::name() const {
  static constexpr std::string_view names[] = {
      "superseded", "score_breakdown", "explanation", "provenance", "contradiction_detection",
      "diversity", "dedup", "progressive_disclosure", "consistency", "locale", "cache", "rerank",
      "llm_rerank", "query_expansion", "query_decompose", "hyde", "conflict_resolution",
      "include_sources", "annotate_relative_time", "recency_weight", "min_score", "multi_hop",
      "session_affinity", "subject_affinity", "session_coverage", "max_namespaces", "exhaustive",
      "session_census", "aggregation_intent", "preference_enrichment"};
  return names[static_cast<int>(kind)];
}

std::string_view PipelineStage::name() const {
  static constexpr std::string_view names[] = {"select", "order_by", "limit", "offset",
                                               "count", "first", "subjects", "objects",
                                               "hashes", "group_by", "project", "filter"};
  return names[static_cast<int>(kind)];
}

std::string_view CalStatement::kind_name() const {
  static constexpr std::string_view names[] = {
      "recall", "set_op", "exists", "assemble", "history", "explain", "describe", "batch",
      "coalesce", "add", "add_workflow", "supersede", "supersede_workflow", "accumulate",
      "revert", "forget", "purge", "define_template", "drop_template", "define_query",
      "drop_query", "run_query"};
  return names[node.index()];
}

const std::optional<Span>& CalStatement::span() const {
  // The spelled-out return type keeps this a reference; a plain lambda would copy the optional and
  // leave the caller with a dangling reference. Every alternative must have a span member of this
  // type for the visit to compile.
  return std::visit([](const auto& s) -> const std::optional<Span>& { return s.span; }, node);
}

std::string_view comparator_name(Comparator c) {
  static constexpr std::string_view names[] = {"eq", "not_eq", "gte", "lte", "gt", "lt"};
  return names[static_cast<int>(c)];
}

std::string_view set_operator_name(SetOperator op) {
  static constexpr std::string_view names[] = {"union", "intersect", "except"};
  return names[static_cast<int>(op)];
}

std::string_view add_with_option_name(AddWithOption o) {
  static constexpr std::string_view names[] = {"extract_event_date", "auto_relate",
                                               "extract_memories", "sync"};
  return names[static_cast<int>(o)];
}

}  // namespace orrindb_cal
