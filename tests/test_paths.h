#pragma once
// Where the tests find the source tree and the libraries the build made.
// The paths live in one source generated per build (test_paths.cpp in the
// build folder), not in every test object, so the objects of the tests are
// the same in every checkout and the compiler cache reuses them across
// clones.
namespace quarn_test_paths {

const char* source_dir();
const char* shared_dir();  // tests/shared
const char* sql_seeds_dir();
const char* capi_lib();
const char* loadable_extension();
const char* refusing_extension();

}  // namespace quarn_test_paths

#define QUARN_SOURCE_DIR (quarn_test_paths::source_dir())
#define QUARN_SHARED_DIR (quarn_test_paths::shared_dir())
#define QUARN_SQL_SEEDS_DIR (quarn_test_paths::sql_seeds_dir())
#define QUARN_CAPI_LIB (quarn_test_paths::capi_lib())
#define QUARN_TEST_LOADABLE_EXTENSION (quarn_test_paths::loadable_extension())
#define QUARN_TEST_REFUSING_EXTENSION (quarn_test_paths::refusing_extension())
