/*
 * Checks the two ways a connection gains SQL functions, a callback handed over by the host and a
 * native library loaded by path. Each test opens a fresh database in its own temporary directory,
 * uses the new functions in a query, and compares the kind and text of the errors that refused
 * calls return.
 */
#include "quarn_sdk_kit/src/handle_api/connection.h"

#include <gtest/gtest.h>

#include "tests/quarn_sdk_kit/src/handle_api/handle_test_util.h"
#include "tests/test_paths.h"

namespace {

using namespace handle_test;
namespace ffi = quarn_ext::types;

// Wrong arguments give NULL instead of an error. The count is tested first, so argv[0] is read
// only when there is one.
ffi::Value twice(void*, int32_t argc, const ffi::Value* argv) {
  if (argc != 1 || argv[0].value_type != ffi::ValueType::Integer) return ffi::Value::null();
  return ffi::Value::from_integer(argv[0].value.integer * 2);
}

// Host functions pass through to the extension interface: the name is
// checked here, everything else by the engine.
TEST(QuarnConnection, HostFunctions) {
  TempDir dir;
  auto conn = connect(dir / "f.db");
  // The explicit length 4 keeps the NUL inside the string; the bare literal would stop at "ab".
  // The NUL has index 2, the position the message reports.
  auto nul = conn->register_external_scalar_function(std::string("ab\0c", 4), 1, true, nullptr, twice, nullptr,
                                                     nullptr);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), QuarnError::Kind::Misuse);
  EXPECT_EQ(nul.error().message(),
            "external scalar function name contains interior NUL: nul byte found in provided data at position: 2");
  auto negative = conn->register_external_scalar_function("twice", -2, true, nullptr, twice, nullptr, nullptr);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind(), QuarnError::Kind::Error);
  EXPECT_EQ(negative.error().message(), "register external scalar function failed: Invalid Argument");

  // Registered as "Twice" but called and removed as "twice", so function names must match without
  // regard to case.
  ASSERT_TRUE(conn->register_external_scalar_function("Twice", 1, true, nullptr, twice, nullptr, nullptr));
  EXPECT_EQ(rows(*prepare(*conn, "SELECT twice(21)")), std::vector<std::string>{"42"});
  ASSERT_TRUE(conn->unregister_external_function("twice"));
  // The name is resolved while preparing, so a removed function already fails here, before any
  // step.
  EXPECT_FALSE(conn->prepare_single("SELECT twice(21)"));
  EXPECT_EQ(conn->unregister_external_function(std::string("x\0", 2)).error().message(),
            "external function name contains interior NUL: nul byte found in provided data at position: 1");
}

TEST(QuarnConnection, LoadsNativeExtensions) {
  TempDir dir;
  auto conn = connect(dir / "e.db");
  ASSERT_TRUE(conn->load_extension(QUARN_TEST_LOADABLE_EXTENSION));
  EXPECT_EQ(rows(*prepare(*conn, "SELECT ext_twice(4), myfunc(1, 2)")), std::vector<std::string>{"8|3"});
  const struct {
    const char* path;
    const char* message;
  } refused[] = {
      {QUARN_TEST_REFUSING_EXTENSION, "Extension error: Extension registration failed"},
      {"/nonexistent/lib", "Extension error: Extension file not found: /nonexistent/lib"},
  };
  for (const auto& r : refused) {
    auto e = conn->load_extension(r.path);
    ASSERT_FALSE(e) << r.path;
    EXPECT_EQ(e.error().kind(), QuarnError::Kind::Error);
    EXPECT_EQ(e.error().message(), r.message);
  }
}

}  // namespace
