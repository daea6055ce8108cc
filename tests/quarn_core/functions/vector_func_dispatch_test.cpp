/*
 * Resolves SQL vector function names to a VectorFunc and runs them through exec_vector_func,
 * telling the targets apart by the error each gives for an empty argument list.
 */
#include "quarn_core/functions/vector_func_dispatch.h"

#include <gtest/gtest.h>

#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

// Each SQL name reaches its own implementation: a call with no arguments
// names the function in its count message.
TEST(VectorFuncDispatch, EveryNameReachesItsFunction) {
  // The texts are compared whole, and they don't always repeat the SQL name: vector answers as
  // vector32, and three distance functions drop the vector_ prefix.
  struct Case { const char* name; const char* message; } cases[] = {
      {"vector", "Conversion error: vector32 requires exactly one argument"},
      {"vector32", "Conversion error: vector32 requires exactly one argument"},
      {"vector32_sparse", "Conversion error: vector32_sparse requires exactly one argument"},
      {"vector64", "Conversion error: vector64 requires exactly one argument"},
      {"vector8", "Conversion error: vector8 requires exactly one argument"},
      {"vector1bit", "Conversion error: vector1bit requires exactly one argument"},
      {"vector_extract", "Conversion error: vector_extract requires exactly one argument"},
      {"vector_distance_cos", "Conversion error: vector_distance_cos requires exactly two arguments"},
      {"vector_distance_l2", "Conversion error: distance_l2 requires exactly two arguments"},
      {"vector_distance_jaccard", "Conversion error: distance_jaccard requires exactly two arguments"},
      {"vector_distance_dot", "Conversion error: distance_dot requires exactly two arguments"},
      {"vector_concat", "Invalid argument supplied: concat requires exactly two arguments"},
      {"vector_slice", "Invalid argument supplied: vector_slice requires exactly three arguments"},
  };
  for (const auto& c : cases) {
    auto f = Func::resolve_function(c.name, 0);
    // f says whether the lookup succeeded and *f whether it holds a function; both must be true
    // before the dereference below.
    ASSERT_TRUE(f && *f) << c.name;
    const VectorFunc* vf = (*f)->get_if<VectorFunc>();
    ASSERT_NE(vf, nullptr) << c.name;
    // The temporary Args lives until the full statement ends, so its span is valid during the
    // call.
    auto r = exec_vector_func(*vf, Args{}.span());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Two elements of four bytes each make the 8 bytes expected.
  auto blob = exec_vector_func(VectorFunc::Vector, Args{T("[1,2]")}.span());
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->as_blob().size(), 8u);
}
