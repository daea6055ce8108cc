// The WHERE translation into a recall request, the type-specific extraction,
// the post-filter and the two evaluators, over parsed conditions and grains
// built by hand.
#include "orrindb-cal/src/where_clause.h"

#include <gtest/gtest.h>

#include <functional>

#include "orrindb-cal/src/parser.h"

namespace orrindb_cal {
namespace {

using nlohmann::json;

// Parses a bare condition by placing it in a RECALL statement. It uses EXPECT because ASSERT needs
// a function returning void; a text that does not parse marks the test as failed, and the caller
// goes on with a default Condition.
Condition where(std::string_view text) {
  auto q = parse_with_params(std::string("RECALL all WHERE ") + std::string(text));
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().to_string());
  if (!q) return {};
  const auto* r = q->statement.get<RecallStmt>();
  return r && r->where_clause ? r->where_clause->condition : Condition{};
}

// The type is always "fact", even for grains that carry a role or tool_name. The tests rely on
// that: evaluators and filters must go by the fields present and not by the grain type.
CalGrainResult grain(json fields) {
  CalGrainResult g;
  g.hash = "h";
  g.grain_type = "fact";
  g.fields = std::move(fields);
  return g;
}

// Expected once for an OR, and after the warnings of its left branch. For (status = 1 OR subject =
// "b") the unknown status is reported first and this text second.
const std::string kOr =
    "OR conditions are partially supported in Phase 1: only the left branch is applied. Use separate queries with "
    "UNION for full OR semantics.";

std::string w010(std::string_view f) {
  return "CAL-W010: WHERE field '" + std::string(f) + "' is not a recognized filter field. Check field name.";
}

TEST(WhereTranslation, FieldsAndWarnings) {
  using P = RecallParams;
  struct Case {
    std::string where;
    std::function<void(P&)> expect;  // the fields the request should hold
    std::vector<std::string> warnings;
    bool session = false;  // a session namespace and user are set
  };
  // The request holds only lower bounds, so > and >= both set min_confidence to 0.5 and < sets
  // nothing. The < is silent for confidence but warns for importance, which is not among the known
  // type-specific fields. A namespace list drops the 7 and also puts its first name in namespace_;
  // with no strings at all the list is set but empty, which is not the same as unset. When both
  // content and summary use CONTAINS, the query text stays with the first, "c1".
  const std::vector<Case> cases = {
      {"confidence > 0.5", [](P& p) { p.min_confidence = 0.5; }, {}},
      {"confidence >= 0.5", [](P& p) { p.min_confidence = 0.5; }, {}},
      {"confidence < 0.5", [](P&) {}, {}},
      {"importance >= 2", [](P& p) { p.min_importance = 2; }, {}},
      {"importance < 3", [](P&) {}, {w010("importance")}},
      {"status = \"x\"", [](P&) {}, {w010("status")}},
      {"subject != \"a\"", [](P&) {}, {}},  // known field, unusable comparator: silent
      {"role = \"user\"", [](P&) {}, {}},   // type-specific: left to the post-filter
      {"subject = \"a\" AND relation = \"r\"", [](P& p) { p.subject = "a", p.relation = "r"; }, {}},
      {"subject = \"a\" OR subject = \"b\"", [](P& p) { p.subject = "a"; }, {kOr}},
      {"(status = 1 OR subject = \"b\") AND object = \"o\"", [](P& p) { p.object = "o"; }, {w010("status"), kOr}},
      {"object = \"o\" AND entity = \"e\" AND scope_path = \"s\" AND time = \"t\"",
       [](P& p) { p.object = "o", p.entity = "e", p.scope = "s", p.time = "t"; },
       {}},
      {"namespace IN (\"alpha\", 7, \"beta\")",
       [](P& p) { p.namespaces = {{"alpha", "beta"}}, p.namespace_ = "alpha"; },
       {}},
      {"namespace IN (7)", [](P& p) { p.namespaces = std::vector<std::string>{}; }, {}},
      {"subject IN (\"a\") AND relation IN (\"r\") AND object IN (\"o\") AND tags IN (\"t\") AND tags NOT IN (\"x\")",
       [](P& p) { p.subjects = {{"a"}}, p.relations = {{"r"}}, p.objects = {{"o"}}, p.tags = {{"t"}}, p.exclude_tags = {{"x"}}; },
       {}},
      {"role IN (\"user\") AND role NOT IN (\"tool\")", [](P&) {}, {}},
      {"subject CONTAINS \"al\" AND object CONTAINS \"te\" AND content CONTAINS \"c1\" AND summary CONTAINS \"c2\"",
       [](P& p) { p.subject_contains = "al", p.object_contains = "te", p.query_text = "c1"; },
       {}},
      {"contradicted = true", [](P& p) { p.contradicted = true; }, {}},
      {"contradicted = \"yes\"", [](P&) {}, {}},
      {"relation IS governance", [](P&) {}, {"Unknown relation category 'governance'; no relations expanded."}},
      {"subject IS knowledge",
       [](P&) {},
       {"CAL-W008: IS knowledge used on field 'subject' \u2014 IS CATEGORY is only meaningful on the 'relation' "
        "field; this condition was ignored."}},
      {"NOT (subject = \"a\") AND subject IS NULL AND object STARTS WITH \"x\"", [](P&) {}, {}},
      // A session's namespace and user silence the WHERE's: not converted.
      {"namespace = 5 AND user_id = 5", [](P&) {}, {}, true},
      {"namespace = \"n\" AND user_id = \"u\"", [](P& p) { p.namespace_ = "n", p.user_id = "u"; }, {}},
  };
  for (const auto& c : cases) {
    RecallParams got;
    std::vector<std::string> warnings;
    // The same optional serves as session namespace and session user, so a case has either both or
    // neither.
    const std::optional<std::string> ns = c.session ? std::optional<std::string>("s") : std::nullopt;
    auto r = apply_where_clause(ns, ns, where(c.where), got, warnings);
    ASSERT_TRUE(r) << c.where << ": " << r.error().to_string();
    // Starting from a default request and comparing the whole struct also catches fields that the
    // translation sets but should not.
    RecallParams want;
    c.expect(want);
    EXPECT_EQ(got, want) << c.where;
    EXPECT_EQ(warnings, c.warnings) << c.where;
  }

  // A category the parser knows fills the relations with its members.
  RecallParams p;
  std::vector<std::string> warnings;
  ASSERT_TRUE(apply_where_clause({}, {}, where("relation IS knowledge"), p, warnings));
  // The ASSERT must come before the dereference, as relations is unset when the category is
  // unknown. The members themselves are left open, so the category can grow without changing this
  // test.
  ASSERT_TRUE(p.relations);
  EXPECT_FALSE(p.relations->empty());
  EXPECT_TRUE(warnings.empty());
  // The query field is a keyword to the parser; built by hand.
  ASSERT_TRUE(apply_where_clause({}, {}, Condition::comparison("query", Comparator::Eq, Value::string("q")), p,
                                 warnings));
  // p still holds the relations from the call before, so just this one field is compared.
  EXPECT_EQ(p.query_text, "q");
}

TEST(WhereTranslation, ConversionErrors) {
  struct Case {
    std::string where;
    std::string error;
  };
  // These texts all parse; the refusal comes when a value is turned into the type of its request
  // field. In the last case both object and subject hold the wrong type, and the error is about
  // object because it stands further left.
  const std::vector<Case> cases = {
      {"subject = 42", "CAL-E020: Incompatible types: string vs Number { value: 42.0 }"},
      {"subject = $who", "CAL-E008: Unbound parameter \"$who\""},
      {"confidence >= \"high\"", "CAL-E020: Incompatible types: number vs String { value: \"high\" }"},
      {"user_id = 5", "CAL-E020: Incompatible types: string vs Number { value: 5.0 }"},
      // The first error stops the walk.
      {"relation = \"r\" AND object = true AND subject = 1",
       "CAL-E020: Incompatible types: string vs Boolean { value: true }"},
  };
  for (const auto& c : cases) {
    RecallParams p;
    std::vector<std::string> warnings;
    auto r = apply_where_clause({}, {}, where(c.where), p, warnings);
    ASSERT_FALSE(r) << c.where;
    EXPECT_EQ(r.error().to_string(), c.error) << c.where;
  }
  // The hint is separate from the message compared above, so it is checked through direct calls to
  // the converters.
  auto e = value_to_string(Value::of_number(42));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().hint(), "expected a quoted string value");
  EXPECT_EQ(value_to_f64(Value::string("x")).error().hint(), "expected a numeric value");
  // A hash literal converts to its text just like a string.
  EXPECT_EQ(*value_to_string(Value::hash("ab")), "ab");
}

TEST(WhereTranslation, DeepChainsNeedNoCallStack) {
  Condition c = Condition::comparison("subject", Comparator::Eq, Value::string("s"));
  // Each step makes the old chain the left child of a new AND, so the subject comparison ends up
  // 200000 levels down. Reaching it by recursion could exhaust the call stack, and the same holds
  // for destroying the tree when the test ends. Moving c avoids copying the whole chain at each
  // step.
  for (int i = 0; i < 200000; ++i)
    c = Condition::binary(Condition::Kind::And, std::move(c), Condition::comparison("role", Comparator::Eq,
                                                                                    Value::string("user")));
  RecallParams p;
  std::vector<std::string> w;
  ASSERT_TRUE(apply_where_clause({}, {}, c, p, w));
  // The subject sits at the very bottom, so finding it shows that the walk went all the way down.
  EXPECT_EQ(p.subject, "s");
  const CalGrainResult g = grain({{"subject", "s"}, {"role", "user"}});
  EXPECT_TRUE(grain_matches_condition_tree(g, c));
  EXPECT_FALSE(grain_matches_condition_tree(grain({{"role", "tool"}}), c));
  // With structural filtering on, the filter has to take in the deep subject comparison as well as
  // the role comparisons.
  EXPECT_TRUE(build_post_filter(c, true).keeps(g));
}

TEST(WhereEvaluators, EqualityAndComparisons) {
  // JSON keeps signed, unsigned and floating numbers apart, while number literals in a condition
  // are doubles. The fields cover each stored kind, plus a null and an array.
  const CalGrainResult g = grain({{"n", 1},          // stored as an integer
                                  {"u", 7u},         // unsigned
                                  {"f", 0.5},
                                  {"s", "tea"},
                                  {"b", true},
                                  {"z", nullptr},
                                  {"a", json::array({1})}});
  struct Case {
    std::string field;
    Comparator op;
    Value value;
    bool holds;
  };
  using C = Comparator;
  // Numbers compare across stored kinds, but never with strings: 1 equals 1.0 and not "1". Near
  // 0.5 doubles are about 1.1e-16 apart, so 0.5 + 1e-17 rounds to 0.5 itself, while 0.5 + 1e-15 is
  // about nine steps off and must not match. Arrays and hash literals equal nothing here, even
  // with the same content. A missing field fails equality and ordering but satisfies !=.
  const std::vector<Case> cases = {
      {"n", C::Eq, Value::of_number(1.0), true},
      {"u", C::Eq, Value::of_number(7.0), true},
      {"f", C::Eq, Value::of_number(0.5 + 1e-17), true},
      {"f", C::Eq, Value::of_number(0.5 + 1e-15), false},
      {"n", C::Eq, Value::string("1"), false},
      {"s", C::Eq, Value::string("tea"), true},
      {"s", C::Eq, Value::string("Tea"), false},
      {"b", C::Eq, Value::of_boolean(true), true},
      {"b", C::Eq, Value::of_number(1), false},
      {"a", C::Eq, Value::array({Value::of_number(1)}), false},
      {"s", C::Eq, Value::hash("tea"), false},
      {"missing", C::Eq, Value::string("x"), false},
      {"missing", C::NotEq, Value::string("x"), true},
      {"s", C::NotEq, Value::string("tea"), false},
      {"missing", C::Gt, Value::of_number(0), false},
      {"n", C::Gte, Value::of_number(1), true},
      {"n", C::Gt, Value::of_number(1), false},
      {"f", C::Lt, Value::of_number(1), true},
      {"f", C::Lte, Value::of_number(0.5), true},
      {"s", C::Gt, Value::of_number(0), false},
      {"n", C::Gt, Value::string("0"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grain_matches_condition(g, c.field, c.op, c.value), c.holds) << c.field << " " << c.value.to_text();

  // Fields that are not an object: every field is missing.
  const CalGrainResult bare = grain(json::array());
  // Ordering is tested next to equality because only != turns a missing field into a match.
  EXPECT_FALSE(grain_matches_condition(bare, "s", C::Eq, Value::string("tea")));
  EXPECT_TRUE(grain_matches_condition(bare, "s", C::NotEq, Value::string("tea")));
  EXPECT_FALSE(grain_matches_condition(bare, "n", C::Lt, Value::of_number(9)));
  EXPECT_TRUE(grain_matches_condition_tree(bare, where("s IS NULL")));
}

TEST(WhereEvaluators, TreeWithFullBooleanMeaning) {
  // z is stored as null here and absent in the other grain, so the NULL cases cover both ways of
  // having no value.
  const CalGrainResult agent = grain({{"role", "agent"}, {"relation", "Knowledge"}, {"z", nullptr}, {"n", 3},
                                      {"content", "Hello world"}});
  const CalGrainResult user = grain({{"role", "user"}, {"content", "hello"}});
  struct Case {
    std::string where;
    bool on_agent;
    bool on_user;
  };
  // Unlike the translation, which applies only the left branch of an OR, the tree evaluator
  // honours both. A missing field makes a comparison false, and NOT then makes it true: the user
  // grain has no n or relation and still passes NOT (role = "agent" AND n = 3) and NOT (relation
  // IS knowledge). Text matching is case-sensitive, so "World" is not found in "Hello world", but
  // the category in IS matches "Knowledge" in either case.
  const std::vector<Case> cases = {
      {"NOT (role = \"user\")", true, false},
      {"NOT (NOT (role = \"user\"))", false, true},
      {"role = \"user\" OR role = \"agent\"", true, true},
      {"NOT (role = \"agent\" AND n = 3)", false, true},
      {"NOT (role = \"agent\" OR role = \"user\")", false, false},
      {"role IN (\"x\", \"user\")", false, true},
      {"role NOT IN (\"user\")", true, false},
      {"z IS NULL", true, true},
      {"missing IS NULL", true, true},
      {"z IS NOT NULL", false, false},
      {"role IS NOT NULL", true, true},
      {"content CONTAINS \"world\"", true, false},
      {"content CONTAINS \"World\"", false, false},
      {"content STARTS WITH \"Hello\"", true, false},
      {"relation IS knowledge", true, false},
      {"relation IS KNOWLEDGE", true, false},
      {"NOT (relation IS knowledge) AND content CONTAINS \"hello\"", false, true},
  };
  for (const auto& c : cases) {
    const Condition cond = where(c.where);
    EXPECT_EQ(grain_matches_condition_tree(agent, cond), c.on_agent) << c.where;
    EXPECT_EQ(grain_matches_condition_tree(user, cond), c.on_user) << c.where;
  }
  // Empty lists (the parser refuses them; a bound parameter can give one).
  EXPECT_FALSE(grain_matches_condition_tree(user, Condition::in_list(Condition::Kind::In, "role", {})));
  // No value can be in an empty list, so IN keeps nothing and NOT IN keeps everything.
  EXPECT_TRUE(grain_matches_condition_tree(user, Condition::in_list(Condition::Kind::NotIn, "role", {})));
}

TEST(WhereExtraction, TypeSpecificConditions) {
  std::vector<ExtractedComparison> comparisons;
  // The negation is not recorded; common fields are not extracted.
  extract_type_specific_conditions_inner(
      where("NOT (role = \"user\") AND subject = \"a\" OR goal_state > 2 AND status = \"x\""), comparisons);
  // NOT (role = "user") comes out as a plain equality, so this list alone cannot decide which
  // grains to keep; the post-filter tests below cover the negated meaning. Subject is left out as
  // a common field, and status because it is not a known field.
  EXPECT_EQ(comparisons, (std::vector<ExtractedComparison>{{"role", Comparator::Eq, Value::string("user")},
                                                           {"goal_state", Comparator::Gt, Value::of_number(2)}}));
  std::vector<TypeSpecificSetCondition> sets;
  extract_type_specific_set_conditions_inner(
      where("tool_name IN (\"z\") AND subject IN (\"a\") AND role NOT IN (\"x\") AND tags NOT IN (\"t\") AND "
            "subject NOT IN (\"b\")"),
      sets);
  // The last member tells NOT IN from IN. Subject appears only in its negated form: the
  // translation turns subject IN into a request field, and tags in both forms, but subject NOT IN
  // still has to be checked on the grains.
  EXPECT_EQ(sets, (std::vector<TypeSpecificSetCondition>{{"tool_name", {Value::string("z")}, false},
                                                         {"role", {Value::string("x")}, true},
                                                         {"subject", {Value::string("b")}, true}}));
}

TEST(WherePostFilter, KeepsTheBooleanMeaning) {
  // The last grain has no role and the first alone has a tool_name, so the cases show how missing
  // fields behave under negation.
  const std::vector<CalGrainResult> grains = {
      grain({{"role", "user"}, {"subject", "alice"}, {"tool_name", "grep"}}),
      grain({{"role", "assistant"}, {"subject", "bob"}}),
      grain({{"role", "system"}, {"subject", "alice"}, {"relation", "likes"}}),
      grain({{"subject", "carol"}}),
  };
  struct Case {
    std::string where;
    bool structural;
    std::string kept;  // positions of the kept grains
  };
  // NOT (role = "user") keeps grain 3, which has no role, and adding OR role IS NULL inside the
  // NOT drops it again, leaving "12". A condition that mixes role and subject under OR, or under a
  // negated AND, keeps all four. The structural flag adds subject equality and IN to the filter,
  // so subject = "alice" goes from "0123" to "02"; != and OR on subject still drop nothing with
  // it.
  const std::vector<Case> cases = {
      {"role = \"user\"", false, "0"},
      {"NOT (role = \"user\")", false, "123"},
      {"role = \"user\" OR role = \"assistant\"", false, "01"},
      {"NOT (role = \"user\" OR role IS NULL)", false, "12"},
      // Mixed with a common field: the store answered part of it; drop nothing.
      {"role = \"user\" OR subject = \"carol\"", false, "0123"},
      {"NOT (role = \"user\" AND subject = \"alice\")", false, "0123"},
      {"tool_name IN (\"grep\")", false, "0"},
      {"tool_name NOT IN (\"grep\")", false, "123"},
      {"role IN (\"system\", \"user\")", false, "02"},
      {"role != \"user\"", false, "123"},  // a missing field is not equal
      // Structural equality and IN are the executor's to apply too.
      {"subject = \"alice\"", false, "0123"},
      {"subject = \"alice\"", true, "02"},
      {"subject IN (\"bob\", \"carol\")", true, "13"},
      {"subject = \"alice\" AND relation = \"likes\"", true, "2"},
      {"subject != \"alice\"", true, "0123"},
      {"subject = \"alice\" OR subject = \"bob\"", true, "0123"},
      {"role = \"user\" AND subject = \"alice\"", true, "0"},
  };
  for (const auto& c : cases) {
    const Condition cond = where(c.where);
    // The filter is built once per condition and then asked about each grain on its own, so no
    // grain affects another.
    const PostFilter f = build_post_filter(cond, c.structural);
    std::string kept;
    for (size_t i = 0; i < grains.size(); ++i)
      if (f.keeps(grains[i])) kept += std::to_string(i);
    // Comparing positions as a string shows in one failure message which grains were wrongly kept
    // or dropped.
    EXPECT_EQ(kept, c.kept) << c.where << (c.structural ? " (structural)" : "");
  }
  // Both fields are common ones and structural filtering is off, so there is nothing left to check
  // on the grains.
  EXPECT_TRUE(build_post_filter(where("subject = \"a\" AND confidence > 1"), false).empty());
  // Built by hand because the parser refuses empty lists. The post-filter must agree with the tree
  // evaluator: IN keeps no grain and NOT IN keeps each of them, with or without a tool_name.
  const Condition none_in = Condition::in_list(Condition::Kind::In, "tool_name", {});
  const Condition none_out = Condition::in_list(Condition::Kind::NotIn, "tool_name", {});
  for (const auto& g : grains) {
    EXPECT_FALSE(build_post_filter(none_in, false).keeps(g));
    EXPECT_TRUE(build_post_filter(none_out, false).keeps(g));
  }
  EXPECT_EQ(build_post_filter(where("n = 1"), false).comparisons.size(), 1u);  // integer 1 equals 1.0
  // The count above only shows that a comparison was recorded; this shows that it accepts the
  // stored integer.
  EXPECT_TRUE(build_post_filter(where("n = 1"), false).keeps(grain({{"n", 1}})));
}

TEST(WhereFields, KnownTypeSpecificFields) {
  // Some names, such as subject and confidence, belong here although the translation also fills
  // request fields from them. For these an unusable comparator stays silent, as with subject !=
  // "a" above.
  for (std::string_view f : {"role", "goal_state", "subject", "confidence", "content", "created_at", "version",
                             "last_practiced_at", "participating_observers"})
    EXPECT_TRUE(is_known_type_specific_field(f)) << f;
  // The match is exact, so "Role" is not "role". Being absent here does not make a field useless:
  // time and namespace are translated into the request, while status is not and draws the CAL-W010
  // warning.
  for (std::string_view f : {"importance", "status", "score", "time", "Role", "namespace", ""})
    EXPECT_FALSE(is_known_type_specific_field(f)) << f;
}

}  // namespace
}  // namespace orrindb_cal
