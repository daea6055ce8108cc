/*
 * Builds syntax trees by hand and checks how they render as text, turn into JSON, compare and
 * copy. The small builders feed the exact-text cases, while one large tree from kitchen_sink
 * serves both the comparison of the two JSON writers and the copy test. write_json appends text to
 * a string in a fixed member order; to_json_value yields a nlohmann value, whose object keys come
 * out sorted. The copy test reaches a node in the large tree by its position, so the order in
 * which kitchen_sink adds conditions and entries matters.
 */
#include "orrindb-cal/src/ast.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "orrindb-cal/src/ast_json.h"
#include "orrindb-cal/src/field_diff.h"
#include "tests/orrindb-cal/src/small_stack.h"

namespace orrindb_cal {
namespace {

// Four different non-zero numbers, so a span that leaked into an exact JSON text would show up
// there.
const Span kSpan{1, 2, 3, 4};

CalStatement stmt(CalStatement::Node n) { return CalStatement{std::move(n)}; }

// Sets just the type and the span. The clauses left unset are what the exact texts below expect as
// null.
CalStatement recall(GrainTypePlural t) {
  RecallStmt r;
  r.grain_type = t;
  r.span = kSpan;
  return stmt(std::move(r));
}

// write_json adds to the end of the string it is given, so each rendering starts from an empty
// one.
std::string text(const CalStatement& s) {
  std::string out;
  write_json(out, s);
  return out;
}

// to_text writes numbers in plain decimals however long, and puts strings between quotes without
// escaping them. debug escapes strings and switches to an exponent for very large or small
// numbers: 1e16 is "10000000000000000" in the first and "1e16" in the second, while 0.0001 stays
// plain in both. A whole number gets ".0" in debug alone, so 3 gives "3" and "3.0".
TEST(CalValue, TextAndDebugRenderings) {
  const std::vector<std::tuple<Value, std::string, std::string>> cases = {
      {Value::of_number(3), "3", "Number { value: 3.0 }"},
      {Value::of_number(-0.0), "-0", "Number { value: -0.0 }"},
      {Value::of_number(1e20), "100000000000000000000", "Number { value: 1e20 }"},
      {Value::of_number(0.5), "0.5", "Number { value: 0.5 }"},
      {Value::of_number(0.000001), "0.000001", "Number { value: 1e-6 }"},
      {Value::of_number(1.5e-7), "0.00000015", "Number { value: 1.5e-7 }"},
      {Value::of_number(1e16), "10000000000000000", "Number { value: 1e16 }"},
      {Value::of_number(0.0001), "0.0001", "Number { value: 0.0001 }"},
      {Value::of_number(NAN), "NaN", "Number { value: NaN }"},
      {Value::of_number(-INFINITY), "-inf", "Number { value: -inf }"},
      {Value::string("a\"b\n"), "\"a\"b\n\"", "String { value: \"a\\\"b\\n\" }"},
      {Value::of_boolean(true), "true", "Boolean { value: true }"},
      {Value::array({Value::string("a"), Value::of_number(1), Value::of_boolean(true)}), "[\"a\", 1, true]",
       "Array { values: [String { value: \"a\" }, Number { value: 1.0 }, Boolean { value: true }] }"},
      {Value::array({}), "[]", "Array { values: [] }"},
      {Value::hash("abcdef01"), "#abcdef01", "Hash { value: \"abcdef01\" }"},
      {Value::parameter("topic"), "$topic", "Parameter { name: \"topic\" }"},
      {Value::string("\t\x01\xCC\x81"), "\"\t\x01\xCC\x81\"", "String { value: \"\\t\\u{1}\\u{301}\" }"},
  };
  // Within this loop the name text means the expected string from the tuple and hides the helper
  // function of the same name.
  for (const auto& [v, text, debug] : cases) {
    EXPECT_EQ(v.to_text(), text);
    EXPECT_EQ(v.debug(), debug);
  }
}

// Compares whole strings, so member order counts, and so does whether an absent value is written
// as null or left out. That choice differs from member to member, and the cases below pin it down
// one statement at a time.
TEST(CalAstJson, ExactTexts) {
  EXPECT_EQ(text(recall(GrainTypePlural::Facts)),
            "{\"kind\":\"recall\",\"grain_type\":\"facts\",\"about\":null,\"where_clause\":null,\"recent\":null,"
            "\"since\":null,\"until\":null,\"like\":null,\"between\":null,\"contradictions\":null,\"limit\":null}");

  // A recall used as a source is written flat: its members follow "kind":"query" directly, with no
  // inner object and no "recall" kind. Budget, format and streaming are left out while unset, but
  // where_clause is written as null.
  AssembleStmt a;
  a.from.kind = Source::Kind::Query;
  a.from.query = *recall(GrainTypePlural::Facts).get<RecallStmt>();
  EXPECT_EQ(text(stmt(a)),
            "{\"kind\":\"assemble\",\"topic\":\"\",\"from\":{\"kind\":\"query\",\"grain_type\":\"facts\",\"about\":null,"
            "\"where_clause\":null,\"recent\":null,\"since\":null,\"until\":null,\"like\":null,\"between\":null,"
            "\"contradictions\":null,\"limit\":null},\"where_clause\":null}");
  a.format = FormatClause{FormatClause::Kind::Single, FormatSpec{FormatSpec::Kind::Json, {}, {}}, {}};
  a.budget = BudgetSpec{4000, BudgetUnit::Tokens, kSpan};
  a.streaming = true;
  std::string payload;
  // Writing the bare AssembleStmt instead of a CalStatement gives no leading "kind" member; the
  // text starts at "topic". The statement wrapper is what adds the kind.
  write_json(payload, a);
  EXPECT_NE(payload.find("\"budget\":{\"tokens\":4000,\"unit\":\"tokens\"},\"format\":{\"kind\":\"single\",\"format\":\"json\"},\"streaming\":true}"),
            std::string::npos)
      << payload;
  EXPECT_EQ(payload.rfind("{\"topic\":\"\",\"from\":", 0), 0u);

  // The two forms left open: multi formats and hash sources.
  FormatClause multi{FormatClause::Kind::Multi, {}, {}};
  // Inside a multi format each entry's format is an object, {"format":"json"}, whereas a single
  // format writes the same Json kind as the plain string "json". A missing alias is kept as null.
  multi.multi.push_back({std::string("out"), FormatSpec{FormatSpec::Kind::Preset, "weekly", {}}});
  multi.multi.push_back({std::nullopt, FormatSpec{FormatSpec::Kind::Json, {}, {}}});
  std::string m;
  write_json(m, multi);
  EXPECT_EQ(m, "{\"kind\":\"multi\",\"formats\":[{\"alias\":\"out\",\"format\":{\"format\":\"preset\",\"name\":\"weekly\"}},"
               "{\"alias\":null,\"format\":{\"format\":\"json\"}}]}");
  AssembleStmt h;
  h.from.kind = Source::Kind::Hashes;
  h.from.hashes = {"aaaaaaaa", "bbbbbbbb"};
  std::string hs;
  write_json(hs, h);
  EXPECT_EQ(hs, "{\"topic\":\"\",\"from\":{\"kind\":\"hashes\",\"hashes\":[\"aaaaaaaa\",\"bbbbbbbb\"]},\"where_clause\":null}");

  RevertStmt rv{kSpan, "ab", "why \"not\"\n\x01"};
  EXPECT_EQ(text(stmt(rv)), "{\"kind\":\"revert\",\"hash\":\"ab\",\"reason\":\"why \\\"not\\\"\\n\\u0001\"}");
  EXPECT_EQ(to_json_value(stmt(rv)).dump(), "{\"hash\":\"ab\",\"kind\":\"revert\",\"reason\":\"why \\\"not\\\"\\n\\u0001\"}");

  EXPECT_EQ(text(stmt(ForgetStmt{kSpan, {ForgetTarget::Kind::User, "u1"}})),
            "{\"kind\":\"forget\",\"target\":{\"kind\":\"user\",\"user_id\":\"u1\"}}");
  // An empty binding list leaves the member out. A filled one becomes an array of [name, value]
  // pairs, which keeps the written order where an object would not.
  EXPECT_EQ(text(stmt(RunQueryStmt{kSpan, "weekly", {}})), "{\"kind\":\"run_query\",\"name\":\"weekly\"}");
  EXPECT_EQ(text(stmt(RunQueryStmt{kSpan, "w", {{"user", Value::string("ana")}}})),
            "{\"kind\":\"run_query\",\"name\":\"w\",\"bindings\":[[\"user\",{\"kind\":\"string\",\"value\":\"ana\"}]]}");
  EXPECT_EQ(text(stmt(DefineTemplateStmt{kSpan, "t", {}, {}, {}, "src", {}})),
            "{\"kind\":\"define_template\",\"name\":\"t\",\"source\":\"src\"}");
  EXPECT_EQ(text(stmt(HistoryStmt{kSpan, "ab", {}, {}})), "{\"kind\":\"history\",\"hash\":\"ab\"}");
  // Unset purge members are written as null, unlike the unset members of the history statement
  // just above, which disappear.
  EXPECT_EQ(text(stmt(PurgeStmt{})), "{\"kind\":\"purge\",\"min_age_days\":null,\"namespace\":null,\"limit\":null}");
  // JSON has no NaN, so a NaN delta is written as null. The empty set_ops list still appears as
  // [], and the unset namespace of a resolved tip as null.
  EXPECT_EQ(text(stmt(AccumulateStmt{kSpan, GrainTypeSingular::Fact,
                                     AccumulateTarget{AccumulateTarget::Kind::TipResolved, "", "s", "r", {}},
                                     {DeltaOp{kSpan, "n", NAN}}, {}, "x"})),
            "{\"kind\":\"accumulate\",\"grain_type\":\"fact\",\"target\":{\"kind\":\"tip_resolved\",\"subject\":\"s\","
            "\"relation\":\"r\",\"namespace\":null},\"add_ops\":[{\"field\":\"n\",\"delta\":null}],\"set_ops\":[],"
            "\"reason\":\"x\"}");
  EXPECT_EQ(text(stmt(AddStmt{kSpan, GrainTypeSingular::Observation, {}, "r", {}})),
            "{\"kind\":\"add\",\"grain_type\":\"observation\",\"fields\":[],\"reason\":\"r\",\"with_options\":[]}");
  EXPECT_EQ(text(stmt(CoalesceStmt{})), "{\"kind\":\"coalesce\",\"grain_type\":\"all\",\"where_clause\":null}");
  // The Fields target is an object whose value is the grain type, null when none is given; a
  // target without a value, such as Server, is a plain string.
  EXPECT_EQ(text(stmt(DescribeStmt{kSpan, {DescribeTarget::Kind::Fields, {}, {}}})),
            "{\"kind\":\"describe\",\"target\":{\"fields\":null}}");
  EXPECT_EQ(text(stmt(DescribeStmt{kSpan, {DescribeTarget::Kind::Server, {}, {}}})),
            "{\"kind\":\"describe\",\"target\":\"server\"}");

  // An entry with no pipeline leaves that member out altogether, so its name must not occur
  // anywhere in the text.
  BatchEntry entry{recall(GrainTypePlural::Goals), {}, {}, {}, {}};
  std::string e;
  write_json(e, entry);
  EXPECT_EQ(e.rfind("{\"statement\":{\"kind\":\"recall\"", 0), 0u);
  EXPECT_EQ(e.find("pipeline"), std::string::npos);

  PipelineStage count;
  count.kind = PipelineStage::Kind::Count;
  std::string c;
  write_json(c, count);
  EXPECT_EQ(c, "{\"stage\":\"count\"}");

  const Condition cmp = Condition::comparison("confidence", Comparator::Gte, Value::of_number(0.6), kSpan);
  std::string cs;
  write_json(cs, cmp);
  EXPECT_EQ(cs, "{\"kind\":\"comparison\",\"field\":\"confidence\",\"comparator\":\"gte\",\"value\":{\"kind\":\"number\",\"value\":0.6}}");
  EXPECT_EQ(to_json_value(cmp).dump(),
            "{\"comparator\":\"gte\",\"field\":\"confidence\",\"kind\":\"comparison\",\"value\":{\"kind\":\"number\",\"value\":0.6}}");

  // The old and new values are JSON values of their own and may differ in type: here a string
  // turns into an array.
  FieldDiff d{FieldDiff::Kind::Changed, "object", "a", nlohmann::json::array({1, 2})};
  std::string ds;
  write_json(ds, d);
  EXPECT_EQ(ds, "{\"kind\":\"changed\",\"field\":\"object\",\"old\":\"a\",\"new\":[1,2]}");
}

// Whole numbers keep a ".0" so that they read back as floating point. The plain form holds up to
// 1e15 and down to 0.00001; 1e16 and 1e-6 take an exponent, with a plus sign when it is positive.
// NaN and infinity become null, and negative zero keeps its sign.
TEST(CalAstJson, NumbersFollowTheJsonRule) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.6, "0.6"}, {5, "5.0"}, {0, "0.0"}, {0.00001, "0.00001"}, {1e-6, "1e-6"}, {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {2.5e20, "2.5e+20"}, {-1.5, "-1.5"}, {NAN, "null"}, {INFINITY, "null"},
      {-0.0, "-0.0"}, {123456.789, "123456.789"}};
  for (const auto& [v, want] : cases) {
    std::string out;
    write_json(out, Value::of_number(v));
    EXPECT_EQ(out, "{\"kind\":\"number\",\"value\":" + want + "}");
  }
}

// A statement holding every variant of every sum type the tree has.
CalStatement kitchen_sink() {
  auto where = [](Condition c) { return WhereClause{std::move(c), kSpan}; };
  Condition all_conditions = Condition::comparison("a", Comparator::Eq, Value::string("x"), kSpan);
  std::vector<Condition> leaves;
  // Eq is already in the starting condition, so the loop adds the comparators other than that one.
  for (Comparator c : {Comparator::NotEq, Comparator::Gte, Comparator::Lte, Comparator::Gt, Comparator::Lt})
    leaves.push_back(Condition::comparison("n", c, Value::of_number(1.25), kSpan));
  leaves.push_back(Condition::in_list(Condition::Kind::In, "t", {Value::hash("ab"), Value::parameter("p")}));
  leaves.push_back(Condition::in_list(Condition::Kind::NotIn, "t", {Value::array({Value::of_boolean(false)})}));
  leaves.push_back(Condition::unary_field(Condition::Kind::IsNull, "f"));
  leaves.push_back(Condition::unary_field(Condition::Kind::IsNotNull, "f"));
  leaves.push_back(Condition::unary_field(Condition::Kind::Contains, "f", "sub"));
  leaves.push_back(Condition::unary_field(Condition::Kind::StartsWith, "f", "pre"));
  leaves.push_back(Condition::unary_field(Condition::Kind::IsCategory, "relation", "knowledge"));
  leaves.push_back(Condition::negation(Condition::unary_field(Condition::Kind::IsNull, "g")));
  // Each round makes the chain so far the left child and the next leaf the right one, with Or for
  // even i and And for odd. The 13 leaves end with i = 12, so the root is an Or whose right side
  // is the negation, and root.left.right is leaf 11, the IsCategory on "relation".
  // DeepCopyIsEqualAndIndependent relies on exactly that node.
  for (size_t i = 0; i < leaves.size(); ++i)
    all_conditions = Condition::binary(i % 2 ? Condition::Kind::And : Condition::Kind::Or, std::move(all_conditions),
                                       std::move(leaves[i]), kSpan);

  RecallStmt r;
  r.grain_type = GrainTypePlural::Facts;
  r.about = AboutClause{"about", kSpan};
  // The lambda takes its argument by value, so this passes a copy. Moving all_conditions here
  // would leave nothing for the exists, history and coalesce statements further down.
  r.where_clause = where(all_conditions);
  r.recent = RecentClause{5, kSpan};
  r.since = SinceClause{"7d", kSpan};
  r.until = UntilClause{"now", kSpan};
  r.like = LikeClause{"like", kSpan};
  r.between = BetweenClause{"a", "b", kSpan};
  r.contradictions = ContradictionsClause{recall(GrainTypePlural::Events), kSpan};
  r.limit = 10;
  r.as_format = FormatClause{};
  r.span = kSpan;

  std::vector<WithOption> options;
  // The remainders by 2, 3 and 5 give all eight mixes of set and unset values within 30 kinds: 0
  // sets none, 15 just real, 10 just text, 6 just count and 1 all three. The kind comes from a
  // cast, so an option numbered 30 or higher would need a larger bound.
  for (int k = 0; k < 30; ++k) {
    WithOption o;
    o.kind = static_cast<WithOption::Kind>(k);
    if (k % 2) o.real = 0.5;
    if (k % 3) o.text = "t";
    if (k % 5) o.count = 7;
    options.push_back(o);
  }
  std::vector<PipelineStage> stages;
  // Every stage gets all the members filled, whether or not its kind uses them. Both writers must
  // then agree on which ones belong to a kind; a Count stage, for example, writes its name alone.
  for (int k = 0; k < 12; ++k) {
    PipelineStage p;
    p.kind = static_cast<PipelineStage::Kind>(k);
    p.span = kSpan;
    p.fields = {"subject", "object"};
    p.field = "confidence";
    p.descending = true;
    p.value = 20;
    p.project = {{"subject", "s"}, {"object", std::nullopt}};
    p.condition = Condition::unary_field(Condition::Kind::IsNull, "x");
    stages.push_back(p);
  }
  FormatClause formats{FormatClause::Kind::Multi, {}, {}};
  for (int k = 0; k < 13; ++k) {
    FormatSpec f;
    f.kind = static_cast<FormatSpec::Kind>(k);
    f.text = "name";
    f.sections.footer = "bye";
    f.sections.header = "hi";
    formats.multi.push_back({k % 2 ? std::optional<std::string>("alias") : std::nullopt, f});
  }

  AssembleStmt a;
  a.topic = "ctx";
  a.from = Source{Source::Kind::Parameter, {}, "_multi_source", {}};
  a.context_name = "ctx";
  a.sources = std::vector<NamedSource>{{"s1", stmt(r), options, kSpan},
                                       {"s2", recall(GrainTypePlural::All), {}, kSpan}};
  a.budget = BudgetSpec{500, BudgetUnit::Grains, kSpan};
  // One third has no exact short decimal, so the text writer must print enough digits for the
  // parser to get the same double back.
  a.priority = std::vector<PrioritySpec>{{"s1", 1, kSpan}, {"s2", 1.0 / 3, kSpan}};
  a.format = formats;
  a.for_whom = "me";
  a.assemble_with = {{std::nullopt}, {"subject"}};
  a.with_options = options;
  a.span = kSpan;
  AssembleStmt hashes = a;
  hashes.from = Source{Source::Kind::Hashes, {}, {}, {"ab", "cd"}};
  hashes.sources.reset();
  AssembleStmt query_source;
  query_source.from = Source{Source::Kind::Query, r, {}, {}};
  query_source.where_clause = where(Condition::unary_field(Condition::Kind::IsNull, "z"));

  std::vector<BatchEntry> entries;
  // Wraps a statement in an entry with the same stages, options and formats each time. These are
  // copied from the locals by reference capture, so they must stay unmoved until the last call.
  auto add = [&](CalStatement s) {
    entries.push_back(BatchEntry{std::move(s), stages, options, formats, {{"k", "v"}, {"a", "b"}}});
  };
  // This recall has to stay the first entry: the copy test takes statements[0] as a RecallStmt.
  add(stmt(r));
  add(stmt(SetOpStmt{kSpan, SetOperator::Intersect, {stmt(r), recall(GrainTypePlural::Skills)}}));
  add(stmt(ExistsStmt{kSpan, GrainTypePlural::Tools, where(all_conditions), AboutClause{"x", kSpan}}));
  add(stmt(a));
  add(stmt(hashes));
  add(stmt(query_source));
  add(stmt(HistoryStmt{kSpan, "", where(all_conditions), "ff"}));
  add(stmt(ExplainStmt{kSpan, recall(GrainTypePlural::Goals)}));
  // Each target kind receives both a grain type and a text, including kinds that write neither.
  for (int k = 0; k < 9; ++k)
    add(stmt(DescribeStmt{kSpan, {static_cast<DescribeTarget::Kind>(k), GrainTypePlural::Consents, "q"}}));
  add(stmt(BatchStmt{kSpan, {BatchEntry{recall(GrainTypePlural::Facts), {}, {}, {}, {}}},
                     std::vector<std::pair<std::string, BatchEntry>>{
                         {"l", BatchEntry{recall(GrainTypePlural::Events), stages, {}, {}, {}}}}}));
  add(stmt(CoalesceStmt{kSpan, GrainTypePlural::All, where(all_conditions),
                        {CoalesceBranch{kSpan, recall(GrainTypePlural::Facts)}}, recall(GrainTypePlural::Events)}));
  const std::vector<FieldAssignment> fields{{kSpan, "subject", Value::string("s")},
                                            {kSpan, "n", Value::of_number(2)}};
  add(stmt(AddStmt{kSpan, GrainTypeSingular::Skill, fields, "r",
                   {AddWithOption::ExtractEventDate, AddWithOption::AutoRelate, AddWithOption::ExtractMemories,
                    AddWithOption::Sync}}));
  // One edge has both optional members unset and the other has both set, so each writer takes both
  // paths.
  const std::vector<GraphEdge> edges{{"a", "b", std::nullopt, std::nullopt}, {"b", "c", "ok", 2}};
  add(stmt(AddWorkflowStmt{kSpan, "ci", "push", {"a", "b", "c"}, edges, {{"a", "ab"}}, "r", {AddWithOption::Sync}}));
  add(stmt(SupersedeStmt{kSpan, "ab", fields, "r"}));
  add(stmt(SupersedeWorkflowStmt{kSpan, "ab", std::nullopt, {"a"}, edges, {}, "r"}));
  add(stmt(AccumulateStmt{kSpan, GrainTypeSingular::Fact, AccumulateTarget{AccumulateTarget::Kind::Hash, "ab", {}, {}, {}},
                          {DeltaOp{kSpan, "n", 1.5}}, fields, "r"}));
  add(stmt(AccumulateStmt{kSpan, GrainTypeSingular::State,
                          AccumulateTarget{AccumulateTarget::Kind::TipResolved, {}, "s", "r", "ns"}, {}, {}, "r"}));
  add(stmt(RevertStmt{kSpan, "ab", "r"}));
  for (int k = 0; k < 3; ++k) add(stmt(ForgetStmt{kSpan, {static_cast<ForgetTarget::Kind>(k), "v"}}));
  add(stmt(PurgeStmt{kSpan, 30.5, "ns", 100}));
  TemplateSectionSources sections{"h", "e", "es", "eo", "sb", "f"};
  // The source text is produced from the same sections that are passed along, so the two describe
  // one template.
  add(stmt(DefineTemplateStmt{kSpan, "t", "d", "p", {"fact", "goal"}, sections.to_source(), sections}));
  add(stmt(DropTemplateStmt{kSpan, "t"}));
  add(stmt(DefineQueryStmt{kSpan, "q", "d", {{"a", std::nullopt}, {"b", Value::of_number(10)}}, "RECALL facts"}));
  add(stmt(DropQueryStmt{kSpan, "q"}));
  add(stmt(RunQueryStmt{kSpan, "q", {{"a", Value::array({Value::string("x"), Value::of_number(-2.5e-9)})}}}));
  return stmt(BatchStmt{kSpan, std::move(entries), std::nullopt});
}

TEST(CalAstJson, BothWritersHoldTheSameMembersAndValues) {
  const CalStatement tree = kitchen_sink();
  // The text already in the string must survive, which shows that the writer appends. The prefix
  // is seven characters long, hence substr(7) before parsing.
  std::string out = "prefix:";
  write_json(out, tree);
  ASSERT_EQ(out.rfind("prefix:", 0), 0u);
  const nlohmann::json from_text = nlohmann::json::parse(out.substr(7));
  const nlohmann::json value = to_json_value(tree);
  // Object comparison ignores the order of members, and nlohmann compares integers and floats by
  // value, so 5 would match 5.0. Order and number spelling are therefore left to the exact-text
  // tests.
  EXPECT_EQ(from_text, value);
  // Every statement kind, stage, option, format and condition kind is there.
  for (std::string_view needle :
       {"\"set_op\"", "\"exists\"", "\"assemble\"", "\"history\"", "\"explain\"", "\"describe\"", "\"batch\"",
        "\"coalesce\"", "\"add\"", "\"add_workflow\"", "\"supersede\"", "\"supersede_workflow\"", "\"accumulate\"",
        "\"revert\"", "\"forget\"", "\"purge\"", "\"define_template\"", "\"drop_template\"", "\"define_query\"",
        "\"drop_query\"", "\"run_query\"", "\"filter\"", "\"preference_enrichment\"", "\"template_inline\"",
        "\"is_category\"", "\"starts_with\"", "\"labeled\"", "\"tip_resolved\"", "\"scope\"", "\"hashes\""})
    EXPECT_NE(out.find(needle), std::string::npos) << needle;
  // Searches the whole text, so no name or string in kitchen_sink may contain "span" either.
  EXPECT_EQ(out.find("span"), std::string::npos);
}

TEST(CalAst, DeepCopyIsEqualAndIndependent) {
  const CalStatement tree = kitchen_sink();
  CalStatement copy = tree;
  EXPECT_EQ(copy, tree);
  auto* batch = copy.get<BatchStmt>();
  ASSERT_NE(batch, nullptr);
  auto* r = batch->statements[0].statement->get<RecallStmt>();
  ASSERT_NE(r, nullptr);
  // Changes a node several levels down. If the copy shared any child on this path, the original
  // would change with it and its field would no longer read "relation".
  r->where_clause->condition.left->right->field = "changed";
  EXPECT_NE(copy, tree);
  EXPECT_EQ(tree.get<BatchStmt>()->statements[0].statement->get<RecallStmt>()->where_clause->condition.left->right->field,
            "relation");

  // Spans take part in equality but never in the JSON form.
  CalStatement moved = tree;
  moved.get<BatchStmt>()->span = Span{9, 9, 9, 9};
  EXPECT_NE(moved, tree);
  EXPECT_EQ(text(moved), text(tree));
}

// Equality follows floating-point rules, so a value holding NaN differs even from one built the
// same way, and a NaN in kitchen_sink would defeat the equality checks on it. The two zeros are
// equal although they render differently.
TEST(CalAst, NaNValuesAreUnequalLikeTheirNumbers) {
  EXPECT_NE(Value::of_number(NAN), Value::of_number(NAN));
  EXPECT_EQ(Value::of_number(0.0), Value::of_number(-0.0));
}

// A chain as long as a 65,536-byte query can make, nested to the left.
TEST(CalAst, DeepConditionChainsWorkOnASmallStack) {
  // Copying, comparing, both JSON conversions and the visit all run within the lambda, and so does
  // the destruction of the trees when it returns. Any of them that recursed once per level would
  // need 13000 nested frames.
  testing::run_on_small_stack([] {
    Condition chain = Condition::comparison("a", Comparator::Eq, Value::of_number(1), kSpan);
    const int depth = 13000;
    for (int i = 0; i < depth; ++i)
      chain = Condition::binary(i % 2 ? Condition::Kind::And : Condition::Kind::Or, std::move(chain),
                                Condition::comparison("b", Comparator::Lt, Value::of_number(i), kSpan), kSpan);
    RecallStmt r;
    r.where_clause = WhereClause{std::move(chain), kSpan};
    const CalStatement s{std::move(r)};
    CalStatement copy = s;
    EXPECT_EQ(copy, s);
    std::string out;
    write_json(out, copy);
    // A loose lower bound of 60 bytes a level, 780000 in total, which catches a chain that was cut
    // short.
    EXPECT_GT(out.size(), static_cast<size_t>(depth) * 60);
    EXPECT_EQ(out.back(), '}');
    nlohmann::json value = to_json_value(copy);
    // value is not const, so operator[] would add a null for a missing key instead of failing. The
    // walk would then stop at once and the level count would be 0.
    const nlohmann::json* walk = &value["where_clause"]["condition"];
    int levels = 0;
    while (walk->contains("left")) {
      walk = &(*walk)["left"];
      ++levels;
    }
    EXPECT_EQ(levels, depth);
    int count = 0;
    for_each_condition(copy.get<RecallStmt>()->where_clause->condition, [&](const Condition&) {
      ++count;
      return true;
    });
    // Each of the 13000 rounds adds a binary node and a comparison to the first comparison, which
    // makes 26001 visits. The callback returns true every time so that the visit goes on.
    EXPECT_EQ(count, 2 * depth + 1);
  });
}

// Sections come out in a fixed order, not the order of assignment: footer is set before header
// here, yet HEADER is printed first. Empty sections are skipped, so a template with none gives an
// empty string.
TEST(CalAst, SectionSourceText) {
  TemplateSectionSources t;
  t.element = "{{subject}}";
  EXPECT_EQ(t.to_source(), "ELEMENT {\n{{subject}}\n}\n");
  t.footer = "bye";
  t.header = "hi";
  EXPECT_EQ(t.to_source(), "HEADER {\nhi\n}\nELEMENT {\n{{subject}}\n}\nFOOTER {\nbye\n}\n");
  EXPECT_EQ(TemplateSectionSources{}.to_source(), "");
}

// Words match in any letter case but are not trimmed, so "fact " is refused. The plural parser
// also takes singular words, while the singular one refuses "skills". "*", "ALL" and "Grains" all
// give All, which is written back as "all".
TEST(CalAst, GrainTypeWords) {
  EXPECT_EQ(parse_grain_type_plural("Facts"), GrainTypePlural::Facts);
  EXPECT_EQ(parse_grain_type_plural("FACT"), GrainTypePlural::Facts);
  EXPECT_EQ(parse_grain_type_plural("*"), GrainTypePlural::All);
  EXPECT_EQ(parse_grain_type_plural("ALL"), GrainTypePlural::All);
  EXPECT_EQ(parse_grain_type_plural("Grains"), GrainTypePlural::All);
  EXPECT_EQ(parse_grain_type_plural("consensus"), GrainTypePlural::Consensuses);
  for (const char* w : {"", "factz", "fact "}) EXPECT_FALSE(parse_grain_type_plural(w)) << w;
  EXPECT_EQ(parse_grain_type_singular("Skill"), GrainTypeSingular::Skill);
  EXPECT_FALSE(parse_grain_type_singular("skills"));
  EXPECT_EQ(as_str(GrainTypeSingular::Reasoning), "reasoning");
  EXPECT_EQ(as_str(GrainTypePlural::All), "all");
}

}  // namespace
}  // namespace orrindb_cal
