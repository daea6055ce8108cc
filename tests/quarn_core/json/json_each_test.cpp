// Row iteration of json_each and json_tree.
#include <gtest/gtest.h>

#include "quarn_core/json/json_each.h"

using namespace quarn_core;
using namespace quarn_core::json;

namespace {

std::string cell(const Value& v) {
  if (v.is_null()) return "NULL";
  return v.to_string();
}

// Rows as "key|value|type|atom|id|parent|fullkey|path".
std::vector<std::string> rows(bool tree, std::vector<ValueRef> args) {
  JsonEachCursor c(tree);
  std::vector<std::string> out;
  auto more = c.filter(args);
  EXPECT_TRUE(more) << more.error().to_string();
  // `filter` stands on the first row and `next` moves on; both return a Result holding false when
  // the rows run out. An error also ends the loop, so the first condition must come before the
  // dereference.
  while (more && *more) {
    std::string r;
    for (size_t i = 0; i < 8; ++i) {
      auto v = c.column(i);
      EXPECT_TRUE(v);
      r += (i ? "|" : "") + cell(*v);
    }
    // Column 4 is the id, which must agree with the cursor's rowid on every row.
    EXPECT_EQ(c.column(4)->as_integer(), c.rowid());
    out.push_back(r);
    more = c.next();
  }
  return out;
}

using Rows = std::vector<std::string>;

}  // namespace

TEST(JsonEach, ChildrenOfArraysObjectsAndScalars) {
  EXPECT_EQ(rows(false, {ValueRef::text("[10,20,30]")}),
            (Rows{"0|10|integer|10|1|NULL|$[0]|$", "1|20|integer|20|2|NULL|$[1]|$", "2|30|integer|30|3|NULL|$[2]|$"}));
  // A scalar has no children, so it gives one row for itself, with a NULL key and the root as both
  // full key and path.
  EXPECT_EQ(rows(false, {ValueRef::text("5")}), (Rows{"NULL|5|integer|5|1|NULL|$|$"}));
  // Containers have a NULL atom, while scalars repeat their value there. The labels "b c" and
  // "d_e" appear quoted in the full key, plain "a" does not, and the escape in the text becomes a
  // real newline.
  EXPECT_EQ(rows(false, {ValueRef::text("{\"a\":[1],\"b c\":\"x\\ny\",\"d_e\":null,\"f\":1.5}")}),
            (Rows{"a|[1]|array|NULL|1|NULL|$.a|$", "b c|x\ny|text|x\ny|2|NULL|$.\"b c\"|$",
                  "d_e|NULL|null|NULL|3|NULL|$.\"d_e\"|$", "f|1.5|real|1.5|4|NULL|$.f|$"}));
  EXPECT_EQ(rows(false, {ValueRef::text("{\"a\":{\"b\":[7,8]}}"), ValueRef::text("$.a.b")}),
            (Rows{"0|7|integer|7|1|NULL|$.a.b[0]|$.a.b", "1|8|integer|8|2|NULL|$.a.b[1]|$.a.b"}));
  // A path that finds nothing gives no rows and no error.
  EXPECT_EQ(rows(false, {ValueRef::text("[1]"), ValueRef::text("$[3]")}), Rows{});
  // 18446744073709551616 is 2^64, too large for a 64-bit integer, so the value comes out as a real
  // although the type column still says integer.
  EXPECT_EQ(rows(false, {ValueRef::text("[18446744073709551616, true]")}),
            (Rows{"0|1.84467440737096e+19|integer|1.84467440737096e+19|1|NULL|$[0]|$",
                  "1|1|true|1|2|NULL|$[1]|$"}));
  EXPECT_EQ(rows(false, {}), Rows{});
}

TEST(JsonTree, DepthFirstWithIdsParentsAndPaths) {
  // Each row's parent is the id of its container: the elements of "a" point to 1, and "a" and "b"
  // to the root's 0. Ids grow but may skip, as "b" gets 5 right after 3, so they are not row
  // numbers.
  EXPECT_EQ(rows(true, {ValueRef::text("{\"a\":[1,2],\"b\":3}")}),
            (Rows{"NULL|{\"a\":[1,2],\"b\":3}|object|NULL|0|NULL|$|$",
                  "a|[1,2]|array|NULL|1|0|$.a|$",
                  "0|1|integer|1|2|1|$.a[0]|$.a",
                  "1|2|integer|2|3|1|$.a[1]|$.a",
                  "b|3|integer|3|5|0|$.b|$"}));
  // A scalar root gets id 1, unlike the container root above with id 0.
  EXPECT_EQ(rows(true, {ValueRef::text("5")}), (Rows{"NULL|5|integer|5|1|NULL|$|$"}));
  // Starting below the top, the first row still carries its own label "x" and its container's path
  // "$", but its parent is NULL and ids begin at 0.
  EXPECT_EQ(rows(true, {ValueRef::text("{\"x\":{\"y\":[true]}}"), ValueRef::text("$.x")}),
            (Rows{"x|{\"y\":[true]}|object|NULL|0|NULL|$.x|$",
                  "y|[true]|array|NULL|1|0|$.x.y|$.x",
                  "0|1|true|1|2|1|$.x.y[0]|$.x.y"}));
}

TEST(JsonTree, ArgumentErrors) {
  JsonEachCursor tree(true);
  EXPECT_EQ(tree.filter(std::vector<ValueRef>{ValueRef::text("[1]"), ValueRef::text("$[#-1]")}).error().to_string(),
            "Invalid argument supplied: Json paths with negative indices in json_tree are not supported yet");
  JsonEachCursor each(false);
  // The same cursor takes three bad calls in a row, so a failed `filter` must not spoil the next
  // one.
  EXPECT_EQ(each.filter(std::vector<ValueRef>{ValueRef::text("[1]"), ValueRef::integer(1)}).error().to_string(),
            "Invalid argument supplied: root path should be text");
  EXPECT_EQ(each.filter(std::vector<ValueRef>{ValueRef::text("[1"), ValueRef::text("$")}).error().to_string(),
            "Parse error: malformed JSON");
  EXPECT_EQ(each.filter(std::vector<ValueRef>{ValueRef::text("[1]"), ValueRef::text("$x")}).error().to_string(),
            "Parse error: Bad json path: $x");
  EXPECT_TRUE(JsonVirtualTable(true).name() == "json_tree");
  EXPECT_TRUE(JsonVirtualTable::sql().starts_with("CREATE TABLE x(\n            key ANY,"));
}

TEST(JsonTree, DeepDocumentsWalkWithoutRecursion) {
  // 400 nested arrays (within the reader's limit) walked by json_tree.
  std::string s(400, '[');
  s += std::string(400, ']');
  JsonEachCursor c(true);
  auto more = c.filter(std::vector<ValueRef>{ValueRef::text(s)});
  size_t n = 0;
  while (more && *more) {
    // Each array gives one row and the innermost is empty, so 400 brackets make 400 rows.
    ++n;
    more = c.next();
  }
  // The loop stops on an error as well as at the end, so this check must come before the count
  // means anything.
  ASSERT_TRUE(more);
  EXPECT_EQ(n, 400u);
}

TEST(JsonTablePlan, BestIndexAssignsJsonAndRootArguments) {
  using C = VirtualConstraint;
  constexpr auto kEq = VirtualConstraintOp::Eq;
  // The first field is the column, and the third tells whether the constraint can be used. Columns
  // 8 and 9 are the json and root arguments; an equality on column 0 and a comparison other than
  // equality on json get no argument.
  auto plan = JsonVirtualTable::best_index(
      std::vector<C>{{0, kEq, true, 0}, {8, VirtualConstraintOp::Gt, true, 0}, {8, kEq, true, 0}, {9, kEq, true, 0}});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->usages[0].argv_index);
  EXPECT_FALSE(plan->usages[1].argv_index);
  // Argument numbers start at 1 and follow the order in which `filter` takes its values: json
  // first, then root.
  EXPECT_EQ(plan->usages[2].argv_index, 1u);
  EXPECT_TRUE(plan->usages[2].omit);
  EXPECT_EQ(plan->usages[3].argv_index, 2u);
  EXPECT_EQ(plan->estimated_cost, 1.0);
  EXPECT_EQ(plan->idx_num, -1);
  EXPECT_EQ(plan->estimated_rows, 25);
  // Without a usable json equality no argument is assigned, root included.
  auto no_json = JsonVirtualTable::best_index(std::vector<C>{{9, kEq, true, 0}});
  ASSERT_TRUE(no_json);
  EXPECT_FALSE(no_json->usages[0].argv_index);
  // This is the largest finite double, so any other plan looks cheaper.
  EXPECT_EQ(no_json->estimated_cost, 1.7976931348623157e308);
  // An equality on json that cannot be used makes the plan unusable.
  constexpr auto kViolation = quarn_ext::types::ResultCode::ConstraintViolation;
  EXPECT_EQ(JsonVirtualTable::best_index(std::vector<C>{{8, kEq, false, 0}}).error(), kViolation);
  // A root that cannot be used spoils the plan even when json itself is usable.
  EXPECT_EQ(JsonVirtualTable::best_index(std::vector<C>{{8, kEq, true, 0}, {9, kEq, false, 0}}).error(), kViolation);
}
