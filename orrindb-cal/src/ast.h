/*
 * Declares plain data records that nest into a CalQuery: let bindings, one CalStatement whose
 * variant holds the statement's own record, then pipeline, options and format. Records with
 * several forms carry a Kind beside the members of all forms; the Kind says which to read, and the
 * types do not prevent a mismatch. Apart from Value and Condition, records compare by the
 * compiler's member-by-member default, so members the Kind does not use count too. Value and
 * Condition also have static builders that set a kind together with its members.
 */
#pragma once
// The CAL syntax tree that the parser hands to the executor. Trees own
// everything below them; copies are deep (spans included) and equality
// compares every field, spans included.
//
// AND/OR chains nest to the left, so one condition can be thousands of levels
// deep: Condition copies, compares and frees itself with an explicit stack,
// and for_each_condition walks it the same way. Statements nest at most as
// deep as the parser's nesting limit, and plain recursion serves them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orrindb-cal/src/box.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/span.h"

namespace orrindb_cal {

// Needed early because clauses and sources can hold whole statements, while a statement's variant
// holds those same records by value. Box<CalStatement> breaks the cycle.
struct CalStatement;

// ---- grain-type words ----

enum class GrainTypePlural : uint8_t {
  // The first eleven values run in the same order as GrainTypeSingular, and the parsers and word
  // tables rely on the shared numbers. All comes last because it has no singular partner; a new
  // grain type goes before it in both enums and both tables.
  Facts, Events, States, Workflows, Tools, Observations, Goals, Reasonings, Consensuses,
  Consents, Skills, All,
};
enum class GrainTypeSingular : uint8_t {
  Fact, Event, State, Workflow, Tool, Observation, Goal, Reasoning, Consensus, Consent, Skill,
};

// "facts" .. "skills", "all".
std::string_view as_str(GrainTypePlural t);
// "fact" .. "skill" (GrainTypeSingular::as_str).
std::string_view as_str(GrainTypeSingular t);
// GrainTypePlural::parse: singular and plural words, *, all and grains, with
// ASCII case folded.
std::optional<GrainTypePlural> parse_grain_type_plural(std::string_view word);
// GrainTypeSingular::parse: the eleven singular words only.
std::optional<GrainTypeSingular> parse_grain_type_singular(std::string_view word);

// ---- literals ----

struct Value {
  enum class Kind : uint8_t { String, Number, Boolean, Array, Hash, Parameter };
  // A default Value is the empty string, not an absent value. Places where a literal may be
  // missing wrap it in std::optional.
  Kind kind = Kind::String;
  std::string text;           // String and Hash value, Parameter name
  double number = 0;          // Number
  bool boolean = false;       // Boolean
  std::vector<Value> values;  // Array

  // The builders fill the struct by position: kind, text, number, boolean, values. Reordering or
  // inserting a member means changing each of them.
  static Value string(std::string s) { return Value{Kind::String, std::move(s), 0, false, {}}; }
  static Value of_number(double v) { return Value{Kind::Number, {}, v, false, {}}; }
  static Value of_boolean(bool b) { return Value{Kind::Boolean, {}, 0, b, {}}; }
  static Value array(std::vector<Value> v) { return Value{Kind::Array, {}, 0, false, std::move(v)}; }
  static Value hash(std::string h) { return Value{Kind::Hash, std::move(h), 0, false, {}}; }
  static Value parameter(std::string n) { return Value{Kind::Parameter, std::move(n), 0, false, {}}; }

  // The text form shown to users: "a", 3, -0, true, [..], #hash, $name.
  std::string to_text() const;
  // Number { value: 1.0 }, Array { values: [String { value: "a" }] }.
  std::string debug() const;
  // "string", "number", ... as the JSON tag writes it.
  std::string_view kind_name() const;

  friend bool operator==(const Value& a, const Value& b);
};

struct QueryParam {
  std::string name;
  // nullopt says there is no default, which differs from a default that is an empty string.
  std::optional<Value> default_value;  // JSON member "default"
  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

// ---- conditions ----

enum class Comparator : uint8_t { Eq, NotEq, Gte, Lte, Gt, Lt };

class Condition {
 public:
  // The first seven kinds and IsCategory are leaves and use field; And and Or use left and right,
  // Not uses inner. The name tables do not cover this enum, so its order matters to no table in
  // ast.cpp.
  enum class Kind : uint8_t {
    Comparison, In, NotIn, IsNull, IsNotNull, Contains, StartsWith, And, Or, Not, IsCategory,
  };
  // A blank node reads as IsNull on an empty field. The copy code creates such nodes and then
  // overwrites each member.
  Kind kind = Kind::IsNull;
  std::optional<Span> span;
  std::string field;                 // every leaf
  Comparator comparator = Comparator::Eq;
  Value value;                       // Comparison
  std::vector<Value> values;         // In, NotIn
  std::string text;                  // Contains, StartsWith value; IsCategory category
  // Children are owned, and each node has one parent, so a subtree cannot be shared between two
  // conditions; it has to be copied or moved.
  std::unique_ptr<Condition> left;   // And, Or
  std::unique_ptr<Condition> right;  // And, Or
  std::unique_ptr<Condition> inner;  // Not

  Condition() = default;
  Condition(const Condition& o);
  Condition& operator=(const Condition& o);
  // Declared by hand because the user-written copy and destructor suppress the implicit moves, and
  // each move would then be a deep copy. noexcept lets a growing vector of records that hold
  // conditions move them as well. A moved-from And, Or or Not keeps its kind but has lost its
  // children, so assign to it before reading it.
  Condition(Condition&&) noexcept = default;
  Condition& operator=(Condition&&) noexcept = default;
  ~Condition();

  static Condition comparison(std::string field, Comparator c, Value v, std::optional<Span> s = {});
  // Expects In or NotIn; another kind is stored without complaint, and readers of that kind would
  // not look at the list.
  static Condition in_list(Kind in_or_not_in, std::string field, std::vector<Value> v,
                           std::optional<Span> s = {});
  static Condition unary_field(Kind k, std::string field, std::string text = {},
                               std::optional<Span> s = {});
  // Expects And or Or. Both operands always become children, even when they are blank default
  // conditions.
  static Condition binary(Kind and_or, Condition l, Condition r, std::optional<Span> s = {});
  static Condition negation(Condition inner, std::optional<Span> s = {});

  // Written by hand since a defaulted comparison would compare the child pointers by address,
  // making a tree unequal to its own copy.
  friend bool operator==(const Condition& a, const Condition& b);

 private:
  void copy_from(const Condition& o);
};

// Visits every node of a condition in pre-order without recursion; the
// visitor returns false to stop the walk.
template <class F>
void for_each_condition(const Condition& root, F&& visit) {
  // Holds plain pointers into the tree, so root must outlive the walk and the visitor must not
  // change its structure.
  std::vector<const Condition*> stack{&root};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    // A false result ends the whole walk, not just the branch below this node.
    if (!visit(*c)) return;
    // Children go on in reverse, so that left comes off first. For (a AND b) OR c the visits are
    // OR, AND, a, b, c: OR pushes c and then AND; AND is popped and pushes b and then a, both
    // above the waiting c.
    if (c->inner) stack.push_back(c->inner.get());
    if (c->right) stack.push_back(c->right.get());
    if (c->left) stack.push_back(c->left.get());
  }
}

// ---- clauses of a RECALL ----

struct AboutClause {
  std::string text;
  std::optional<Span> span;
  friend bool operator==(const AboutClause&, const AboutClause&) = default;
};
struct WhereClause {
  Condition condition;
  std::optional<Span> span;
  friend bool operator==(const WhereClause&, const WhereClause&) = default;
};
struct RecentClause {
  // A clause that was not written is a nullopt around this record, so a count of 0 here is a value
  // of its own and not a sign of absence.
  uint64_t count = 0;
  std::optional<Span> span;
  friend bool operator==(const RecentClause&, const RecentClause&) = default;
};
struct SinceClause {
  // Held as text; the tree does not turn it into a time, so whoever reads the clause must
  // interpret it and handle text that does not parse.
  std::string expression;
  std::optional<Span> span;
  friend bool operator==(const SinceClause&, const SinceClause&) = default;
};
struct UntilClause {
  std::string expression;
  std::optional<Span> span;
  friend bool operator==(const UntilClause&, const UntilClause&) = default;
};
struct LikeClause {
  std::string text;
  std::optional<Span> span;
  friend bool operator==(const LikeClause&, const LikeClause&) = default;
};
struct BetweenClause {
  // Both ends are unparsed text, and the record does not enforce that start comes before end.
  std::string start;
  std::string end;
  std::optional<Span> span;
  friend bool operator==(const BetweenClause&, const BetweenClause&) = default;
};
struct ContradictionsClause {
  // Boxed because a statement can hold a RECALL, which can hold this clause, which can hold a
  // statement again; by value the type would have no finite size.
  Box<CalStatement> inner;  // empty when none was written
  std::optional<Span> span;
  friend bool operator==(const ContradictionsClause&, const ContradictionsClause&) = default;
};

// ---- formats ----

struct TemplateSectionSources {
  std::optional<std::string> header;
  std::optional<std::string> element;
  std::optional<std::string> element_summary;
  std::optional<std::string> element_omit;
  std::optional<std::string> source_break;
  std::optional<std::string> footer;

  // Tests presence, not content: a header holding an empty string makes this false.
  bool empty() const {
    return !header && !element && !element_summary && !element_omit && !source_break && !footer;
  }
  // Each present section, in field order, as KEYWORD {\n text \n}\n.
  std::string to_source() const;
  friend bool operator==(const TemplateSectionSources&, const TemplateSectionSources&) = default;
};

struct FormatSpec {
  enum class Kind : uint8_t {
    Sml, Toon, Markdown, Json, Yaml, Text, Triples, Csv, Table, Preset, Template, TemplateRef,
    TemplateInline,
  };
  Kind kind = Kind::Json;
  // One string serves three kinds, so its meaning depends on kind. Clear it when changing the
  // kind: a Json spec with leftover text is unequal to a plain Json spec.
  std::string text;                 // Preset name, Template text, TemplateRef name
  TemplateSectionSources sections;  // TemplateInline

  std::string_view name() const;  // "sml" .. "template_inline"
  friend bool operator==(const FormatSpec&, const FormatSpec&) = default;
};

struct AliasedFormat {
  std::optional<std::string> alias;
  FormatSpec format;
  friend bool operator==(const AliasedFormat&, const AliasedFormat&) = default;
};

struct FormatClause {
  enum class Kind : uint8_t { Single, Multi };
  // Picks between single and multi. The unused one stays at its default, and equality compares it
  // as well.
  Kind kind = Kind::Single;
  FormatSpec single;
  std::vector<AliasedFormat> multi;
  friend bool operator==(const FormatClause&, const FormatClause&) = default;
};

// ---- WITH options of a retrieval ----

struct WithOption {
  // The order must match the table in WithOption::name(). An option inserted here alone shifts the
  // name of each one after it and makes the last one read past the table.
  enum class Kind : uint8_t {
    Superseded, ScoreBreakdown, Explanation, Provenance, ContradictionDetection, Diversity, Dedup,
    ProgressiveDisclosure, Consistency, Locale, Cache, Rerank, LlmRerank, QueryExpansion,
    QueryDecompose, Hyde, ConflictResolution, IncludeSources, AnnotateRelativeTime,
    RecencyWeight, MinScore, MultiHop, SessionAffinity, SubjectAffinity, SessionCoverage,
    MaxNamespaces, Exhaustive, SessionCensus, AggregationIntent, PreferenceEnrichment,
  };
  Kind kind = Kind::Superseded;
  // Diversity lambda, RecencyWeight weight, MinScore score, the affinities'
  // boost, SessionCensus min_score.
  std::optional<double> real;
  // Dedup field, the two levels, Locale tag, the rerank models.
  std::optional<std::string> text;
  // Cache ttl_seconds, MultiHop hops, SessionCoverage min_per_ns,
  // MaxNamespaces max, Exhaustive max_rounds, SessionCensus min_per_session.
  std::optional<uint64_t> count;

  std::string_view name() const;  // "superseded" .. "preference_enrichment"
  friend bool operator==(const WithOption&, const WithOption&) = default;
};

// ---- RECALL and ASSEMBLE bodies ----

struct RecallStmt {
  // With no further clause set, a default record stands for a recall of all grain types.
  GrainTypePlural grain_type = GrainTypePlural::All;
  std::optional<AboutClause> about;
  std::optional<WhereClause> where_clause;
  std::optional<RecentClause> recent;
  std::optional<SinceClause> since;
  std::optional<UntilClause> until;
  std::optional<LikeClause> like;
  std::optional<BetweenClause> between;
  std::optional<ContradictionsClause> contradictions;
  // nullopt means no limit was given, and it stays distinct from a limit of 0.
  std::optional<uint64_t> limit;
  std::optional<FormatClause> as_format;
  std::optional<Span> span;
  friend bool operator==(const RecallStmt&, const RecallStmt&) = default;
};

struct Source {
  enum class Kind : uint8_t { Query, Parameter, Hashes };
  // The default is a Parameter with an empty name, so a Source has no state of its own for "none
  // written".
  Kind kind = Kind::Parameter;
  Box<RecallStmt> query;            // Query
  std::string name;                 // Parameter
  std::vector<std::string> hashes;  // Hashes
  friend bool operator==(const Source&, const Source&) = default;
};

struct NamedSource {
  std::string label;
  Box<CalStatement> query;
  std::vector<WithOption> with_options;
  std::optional<Span> span;
  friend bool operator==(const NamedSource&, const NamedSource&) = default;
};

struct PrioritySpec {
  // Plain text; the types do not tie it to the label of a NamedSource, so a label matching no
  // source can be stored.
  std::string label;
  double weight = 0;
  std::optional<Span> span;
  friend bool operator==(const PrioritySpec&, const PrioritySpec&) = default;
};

enum class BudgetUnit : uint8_t { Tokens, Grains };

struct BudgetSpec {
  // Carries the amount for either unit despite its name: a budget of 20 grains has tokens = 20 and
  // unit = Grains. Read unit before using the number.
  uint32_t tokens = 0;
  BudgetUnit unit = BudgetUnit::Tokens;
  std::optional<Span> span;
  friend bool operator==(const BudgetSpec&, const BudgetSpec&) = default;
};

struct AssembleWithOption {  // the one kind: dedup
  std::optional<std::string> field;
  friend bool operator==(const AssembleWithOption&, const AssembleWithOption&) = default;
};

struct AssembleStmt {
  std::string topic;
  // Not optional, unlike sources. A statement that fills only sources still carries a default
  // Source here, so test sources rather than this member to tell the two forms apart.
  Source from;
  std::optional<WhereClause> where_clause;
  std::optional<std::string> context_name;
  // An absent list and an empty one are different values and compare unequal.
  std::optional<std::vector<NamedSource>> sources;
  std::optional<BudgetSpec> budget;
  std::optional<std::vector<PrioritySpec>> priority;
  std::optional<FormatClause> format;
  std::optional<std::string> for_whom;
  // Separate from with_options below. apply_post_merge_options takes WithOption items, so an entry
  // in this list does not reach it unless it is converted.
  std::vector<AssembleWithOption> assemble_with;
  std::vector<WithOption> with_options;
  bool streaming = false;
  std::optional<Span> span;
  friend bool operator==(const AssembleStmt&, const AssembleStmt&) = default;
};

// ---- pipeline ----

struct ProjectField {
  std::string field;
  std::optional<std::string> alias;
  friend bool operator==(const ProjectField&, const ProjectField&) = default;
};

struct PipelineStage {
  enum class Kind : uint8_t {
    // The order must match the table in PipelineStage::name(). Count, First, Subjects, Objects and
    // Hashes carry no data beyond the span.
    Select, OrderBy, Limit, Offset, Count, First, Subjects, Objects, Hashes, GroupBy, Project,
    Filter,
  };
  Kind kind = Kind::Count;
  std::optional<Span> span;
  std::vector<std::string> fields;     // Select
  std::string field;                   // OrderBy, GroupBy
  bool descending = false;             // OrderBy
  // Shared by Limit and Offset, so it says nothing without the kind; a default stage has 0 here
  // and is a Count.
  uint64_t value = 0;                  // Limit, Offset
  std::vector<ProjectField> project;   // Project
  // Optional because Condition has no empty form: a blank one would read as an IsNull test.
  std::optional<Condition> condition;  // Filter

  std::string_view name() const;  // "select" .. "filter"
  friend bool operator==(const PipelineStage&, const PipelineStage&) = default;
};

// ---- records carried by statements ----

struct FieldAssignment {
  std::optional<Span> span;
  std::string field;
  Value value;
  friend bool operator==(const FieldAssignment&, const FieldAssignment&) = default;
};

struct DeltaOp {
  std::optional<Span> span;
  std::string field;
  double delta = 0;
  friend bool operator==(const DeltaOp&, const DeltaOp&) = default;
};

struct GraphEdge {
  // The ends are node names as text. The record does not check that they appear in the statement's
  // nodes, so an edge to an unknown node can be represented.
  std::string src;
  std::string dst;
  std::optional<std::string> cond;
  std::optional<uint32_t> repeat;
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct BindClause {
  std::string node;
  std::string hash;
  friend bool operator==(const BindClause&, const BindClause&) = default;
};

// add_with_option_name() indexes its table with these numbers, so keep both in the same order.
enum class AddWithOption : uint8_t { ExtractEventDate, AutoRelate, ExtractMemories, Sync };

struct AccumulateTarget {
  enum class Kind : uint8_t { Hash, TipResolved };
  Kind kind = Kind::Hash;
  std::string hash;
  std::string subject;
  std::string relation;
  // The trailing underscore is there because namespace is a C++ keyword.
  std::optional<std::string> namespace_;
  friend bool operator==(const AccumulateTarget&, const AccumulateTarget&) = default;
};

struct ForgetTarget {
  enum class Kind : uint8_t { Hash, User, Scope };
  Kind kind = Kind::Hash;
  std::string value;  // the hash, user_id or scope
  friend bool operator==(const ForgetTarget&, const ForgetTarget&) = default;
};

struct DescribeTarget {
  enum class Kind : uint8_t {
    GrainType, Schema, Capabilities, Server, Fields, Templates, Grammar, Queries, Query,
  };
  Kind kind = Kind::Schema;
  // For Fields, nullopt means no grain type was named, which is not the same as a stored All.
  std::optional<GrainTypePlural> grain_type;  // GrainType (always set), Fields (optional)
  std::string name;                           // Query
  friend bool operator==(const DescribeTarget&, const DescribeTarget&) = default;
};

enum class SetOperator : uint8_t { Union, Intersect, Except };
enum class Extractor : uint8_t { Subjects, Objects, Hashes };

// Repeats the per-query parts of CalQuery so that each entry has its own pipeline, options, format
// and variables. It has no let bindings, warnings or version of its own.
struct BatchEntry {
  Box<CalStatement> statement;
  std::vector<PipelineStage> pipeline;
  std::vector<WithOption> with_options;
  std::optional<FormatClause> format;
  std::map<std::string, std::string> user_vars;
  friend bool operator==(const BatchEntry&, const BatchEntry&) = default;
};

struct CoalesceBranch {
  std::optional<Span> span;
  Box<CalStatement> query;
  friend bool operator==(const CoalesceBranch&, const CoalesceBranch&) = default;
};

// ---- statements ----

struct SetOpStmt {
  std::optional<Span> span;
  SetOperator op = SetOperator::Union;
  // Held in a vector, so more than two operands fit in one node and their order is kept. The
  // element type is still incomplete here, which std::vector permits as long as it is completed
  // before the members are used.
  std::vector<CalStatement> operands;
  friend bool operator==(const SetOpStmt&, const SetOpStmt&) = default;
};
struct ExistsStmt {
  std::optional<Span> span;
  GrainTypePlural grain_type = GrainTypePlural::All;
  std::optional<WhereClause> where_clause;
  std::optional<AboutClause> about;
  friend bool operator==(const ExistsStmt&, const ExistsStmt&) = default;
};
struct HistoryStmt {
  std::optional<Span> span;
  std::string hash;
  std::optional<WhereClause> where_clause;
  std::optional<std::string> diff_target;
  friend bool operator==(const HistoryStmt&, const HistoryStmt&) = default;
};
struct ExplainStmt {
  std::optional<Span> span;
  Box<CalStatement> inner;
  friend bool operator==(const ExplainStmt&, const ExplainStmt&) = default;
};
struct DescribeStmt {
  std::optional<Span> span;
  DescribeTarget target;
  friend bool operator==(const DescribeStmt&, const DescribeStmt&) = default;
};
struct BatchStmt {
  std::optional<Span> span;
  std::vector<BatchEntry> statements;
  // A vector of pairs and not a map: the order of the entries survives, and a repeated label is
  // stored twice instead of replacing the first.
  std::optional<std::vector<std::pair<std::string, BatchEntry>>> labeled;
  friend bool operator==(const BatchStmt&, const BatchStmt&) = default;
};
struct CoalesceStmt {
  std::optional<Span> span;
  GrainTypePlural grain_type = GrainTypePlural::All;
  std::optional<WhereClause> where_clause;
  std::vector<CoalesceBranch> branches;
  Box<CalStatement> else_branch;  // empty when absent
  friend bool operator==(const CoalesceStmt&, const CoalesceStmt&) = default;
};
struct AddStmt {
  std::optional<Span> span;
  GrainTypeSingular grain_type = GrainTypeSingular::Fact;
  // Assignments stay in list order and a field may occur twice; the tree does not merge or reject
  // repeats.
  std::vector<FieldAssignment> fields;
  std::string reason;
  std::vector<AddWithOption> with_options;
  friend bool operator==(const AddStmt&, const AddStmt&) = default;
};
struct AddWorkflowStmt {
  std::optional<Span> span;
  std::string name;
  std::optional<std::string> trigger;
  std::vector<std::string> nodes;
  std::vector<GraphEdge> edges;
  std::vector<BindClause> bindings;
  std::string reason;
  std::vector<AddWithOption> with_options;
  friend bool operator==(const AddWorkflowStmt&, const AddWorkflowStmt&) = default;
};
struct SupersedeStmt {
  std::optional<Span> span;
  std::string hash;
  std::vector<FieldAssignment> set_clauses;
  std::string reason;
  friend bool operator==(const SupersedeStmt&, const SupersedeStmt&) = default;
};
struct SupersedeWorkflowStmt {
  std::optional<Span> span;
  // The workflow is identified by hash, and unlike AddWorkflowStmt there is no name member.
  std::string hash;
  std::optional<std::string> trigger;
  std::vector<std::string> nodes;
  std::vector<GraphEdge> edges;
  std::vector<BindClause> bindings;
  std::string reason;
  friend bool operator==(const SupersedeWorkflowStmt&, const SupersedeWorkflowStmt&) = default;
};
struct AccumulateStmt {
  std::optional<Span> span;
  GrainTypeSingular grain_type = GrainTypeSingular::Fact;
  AccumulateTarget target;
  // Kept apart from set_ops, so the order between an add and a set is recoverable only from their
  // spans.
  std::vector<DeltaOp> add_ops;
  std::vector<FieldAssignment> set_ops;
  std::string reason;
  friend bool operator==(const AccumulateStmt&, const AccumulateStmt&) = default;
};
struct RevertStmt {
  std::optional<Span> span;
  std::string hash;
  std::string reason;
  friend bool operator==(const RevertStmt&, const RevertStmt&) = default;
};
struct ForgetStmt {
  std::optional<Span> span;
  ForgetTarget target;
  friend bool operator==(const ForgetStmt&, const ForgetStmt&) = default;
};
struct PurgeStmt {
  std::optional<Span> span;
  // nullopt is distinct from 0, and fractions are allowed: 0.5 is half a day.
  std::optional<double> min_age_days;
  std::optional<std::string> namespace_;
  std::optional<uint64_t> limit;
  friend bool operator==(const PurgeStmt&, const PurgeStmt&) = default;
};
struct DefineTemplateStmt {
  std::optional<Span> span;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent;
  std::vector<std::string> grain_types;
  std::string source;
  std::optional<TemplateSectionSources> sections;
  friend bool operator==(const DefineTemplateStmt&, const DefineTemplateStmt&) = default;
};
struct DropTemplateStmt {
  std::optional<Span> span;
  std::string name;
  friend bool operator==(const DropTemplateStmt&, const DropTemplateStmt&) = default;
};
struct DefineQueryStmt {
  std::optional<Span> span;
  std::string name;
  std::optional<std::string> description;
  std::vector<QueryParam> params;
  // Stored as text and not as a tree, so it has to be parsed before it can run, and this record
  // alone does not show that it is valid.
  std::string body;
  friend bool operator==(const DefineQueryStmt&, const DefineQueryStmt&) = default;
};
struct DropQueryStmt {
  std::optional<Span> span;
  std::string name;
  friend bool operator==(const DropQueryStmt&, const DropQueryStmt&) = default;
};
struct RunQueryStmt {
  std::optional<Span> span;
  std::string name;
  // Unlike the user_vars maps, this list keeps order and repeated names, and equality depends on
  // both.
  std::vector<std::pair<std::string, Value>> bindings;
  friend bool operator==(const RunQueryStmt&, const RunQueryStmt&) = default;
};

// The 22 statement kinds, alternatives in declaration order.
struct CalStatement {
  // Must list the kinds in the order of the variant below, as kind() casts the alternative's
  // index. ExistsStmt is alternative 2, so kind() gives Exists, and kind_name() reads entry 2 of
  // its table. A new statement goes to the same position in all three lists.
  enum class Kind : uint8_t {
    Recall, SetOp, Exists, Assemble, History, Explain, Describe, Batch, Coalesce, Add,
    AddWorkflow, Supersede, SupersedeWorkflow, Accumulate, Revert, Forget, Purge,
    DefineTemplate, DropTemplate, DefineQuery, DropQuery, RunQuery,
  };
  using Node = std::variant<RecallStmt, SetOpStmt, ExistsStmt, AssembleStmt, HistoryStmt,
                            ExplainStmt, DescribeStmt, BatchStmt, CoalesceStmt, AddStmt,
                            AddWorkflowStmt, SupersedeStmt, SupersedeWorkflowStmt, AccumulateStmt,
                            RevertStmt, ForgetStmt, PurgeStmt, DefineTemplateStmt,
                            DropTemplateStmt, DefineQueryStmt, DropQueryStmt, RunQueryStmt>;
  // Default-constructs to its first alternative, so an untouched statement is a recall of all
  // grain types.
  Node node;

  Kind kind() const { return static_cast<Kind>(node.index()); }
  std::string_view kind_name() const;  // "recall" .. "run_query"
  // The statement's source extent (the record's span for recall and assemble).
  const std::optional<Span>& span() const;

  // Gives nullptr when another alternative is held, so test the result before use. The pointer
  // goes into this statement and is invalid once node is assigned a different alternative.
  template <class T>
  T* get() { return std::get_if<T>(&node); }
  template <class T>
  const T* get() const { return std::get_if<T>(&node); }

  friend bool operator==(const CalStatement&, const CalStatement&) = default;
};

struct LetBinding {
  std::string name;
  Extractor extractor = Extractor::Hashes;
  Box<CalStatement> statement;
  std::optional<Span> span;
  friend bool operator==(const LetBinding&, const LetBinding&) = default;
};

struct CalQuery {
  // A vector, so bindings stay in order and a name bound twice is kept twice.
  std::vector<LetBinding> let_bindings;
  CalStatement statement;
  std::vector<PipelineStage> pipeline;
  std::vector<WithOption> with_options;
  std::optional<FormatClause> format;
  // A map, so names are unique and sorted, and two queries that set the same variables in a
  // different order compare equal here.
  std::map<std::string, std::string> user_vars;
  // Part of the query's equality: two queries with the same statement but different warnings are
  // unequal.
  std::vector<CalWarning> warnings;
  uint32_t version = 1;
  friend bool operator==(const CalQuery&, const CalQuery&) = default;
};

std::string_view comparator_name(Comparator c);         // "eq" .. "lt"
std::string_view set_operator_name(SetOperator op);     // "union" ..
std::string_view add_with_option_name(AddWithOption o);  // "extract_event_date" ..

}  // namespace orrindb_cal
