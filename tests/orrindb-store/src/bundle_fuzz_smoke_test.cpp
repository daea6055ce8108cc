// Runs the bundle fuzz target for a short while inside the test suite, from
// its seeds and from bundles exported here by a memory that shares the
// target's starting grains and then diverges from them.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput bundle_fuzz_one
#include "fuzz/bundle_reader_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"
#include "tests/orrindb-store/src/bundle_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::Hash;

// The diverged memory's bundles: its whole log, and the part after the
// shared start.
std::vector<std::string> exported_seeds() {
  db_test::TempDir dir;
  auto s = bundle_fuzz::open_memory(dir / "other.db");
  EXPECT_TRUE(s);
  if (!s) return {};
  bundle_fuzz::fill_base(*s);
  const int64_t shared = s->next_op_seq() - 1;
  const Hash ada = bundle_test::encode(bundle_fuzz::fuzz_fact("ada", "city", "paris", 100)).hash;
  const Hash bob = bundle_test::encode(bundle_fuzz::fuzz_fact("bob", "likes", "tea", 200)).hash;
  auto latest = s->latest("shared", "cyd", "job");  // baker, which names what it superseded
  EXPECT_TRUE(latest && *latest);
  if (!latest || !*latest) return {};
  const Hash baker = (*latest)->hash;
  auto rome = s->supersede(ada, bundle_fuzz::fuzz_fact("ada", "city", "rome", 500));
  auto merged = bundle_fuzz::fuzz_fact("cyd", "job", "potter", 600);
  merged.common.context = orrindb_core::Json{{"merge_parents", orrindb_core::Json::array({baker.to_string()})}};
  EXPECT_TRUE(rome && s->supersede(*rome, bundle_fuzz::fuzz_fact("ada", "city", "lima", 550)));
  EXPECT_TRUE(s->supersede(baker, std::move(merged)));
  EXPECT_TRUE(s->forget(bob));
  EXPECT_TRUE(s->add(bundle_fuzz::fuzz_fact("dan", "age", "40", 700)));
  std::vector<std::string> out;
  for (int64_t since : {int64_t{0}, shared}) {
    EXPECT_TRUE(s->bundle_since(since, dir / "b.mgb"));
    const auto bytes = db_test::read_file(dir / "b.mgb");
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

TEST(StoreBundleFuzzSmoke, Reader) {
  auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_bundle_reader");
  for (auto& s : exported_seeds()) seeds.push_back(std::move(s));
  std::vector<std::string> words = {"MGB1", std::string(1, '\1'), std::string(1, '\2'), std::string(1, '\3'),
                                    std::string(1, '\7'), std::string("\xff\xff\xff\xff", 4),
                                    std::string("\xff\xff\xff\x7f", 4), std::string(8, '\0'), std::string(4, '\0')};
  for (const Hash& h : bundle_fuzz::fixture().seeded) words.emplace_back(h.bytes().begin(), h.bytes().end());
  orrindb_cal::testing::run_fuzz_smoke(&bundle_fuzz_one, seeds, words, 400);
}

}  // namespace
