// Two memories that share a start diverge (adds, supersessions of the same
// grain on both sides, forgets), then trade bundles both ways. Afterwards
// they agree on every read, a second trade applies nothing, and the
// sqlite3 command finds both files intact.
#include <fmt/format.h>

#include "tests/orrindb-store/src/bundle_test_util.h"

namespace {

using namespace store_test;
using namespace bundle_test;
using orrindb_store::BundleImport;
using orrindb_store::ForkGroup;

constexpr int64_t kT = 1'700'000'000'000;

struct Side {
  read_test::Memory m;
  int64_t cursor = 0;  // where this side's next export starts
  Named names;

  Hash add(const std::string& name, const std::string& s, const std::string& p, const std::string& o, int64_t at) {
    const Hash h = m.fact("m", s, p, o, at);
    names.name(h, name);
    return h;
  }
  Hash supersede(const std::string& name, const Hash& old, const std::string& o, int64_t at) {
    auto h = m->supersede(old, fact("m", "ada", "city", o, at));
    EXPECT_TRUE(h) << h.error().to_string();
    names.name(*h, name);
    return *h;
  }
  std::string export_to(const std::string& path) {
    auto r = m->bundle_since(cursor, path);
    EXPECT_TRUE(r) << r.error().to_string();
    cursor = r->last_op_seq;
    return path;
  }
  BundleImport import(const std::string& path) {
    auto r = m->import_bundle_until(path, {});
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : BundleImport{};
  }
};

TEST(StoreBundleRoundTrip, TwoDivergedMemoriesAgreeAfterTradingBundles) {
  Side x, y;
  db_test::TempDir dir;
  const Hash a = x.add("A", "ada", "city", "paris", kT);
  const Hash t = x.add("T", "bob", "likes", "tea", kT + 1);
  const Hash e = x.add("E", "cyd", "age", "30", kT + 2);
  EXPECT_EQ(y.import(x.export_to(dir / "x0.mgb")), (BundleImport{.applied = 3, .skipped = 0}));
  for (Side* s : {&x, &y})
    for (auto [h, n] : {std::pair(a, "A"), std::pair(t, "T"), std::pair(e, "E")}) s->names.name(h, n);
  y.cursor = y.m->next_op_seq() - 1;  // what y took in need not travel back

  // Apart: both supersede A, each adds and forgets something.
  const Hash b = x.supersede("B", a, "rome", kT + 20);
  const Hash g = x.add("G", "dan", "job", "smith", kT + 21);
  ASSERT_TRUE(x.m->forget(t));
  const Hash c = y.supersede("C", a, "oslo", kT + 30);
  const Hash j = y.add("J", "eve", "job", "baker", kT + 31);
  ASSERT_TRUE(y.m->forget(e));
  for (Side* s : {&x, &y})
    for (auto [h, n] : {std::pair(b, "B"), std::pair(g, "G"), std::pair(c, "C"), std::pair(j, "J")})
      s->names.name(h, n);

  // Both ways: each side's add, supersession, add and forget all apply.
  const std::string from_x = x.export_to(dir / "x1.mgb"), from_y = y.export_to(dir / "y1.mgb");
  EXPECT_EQ(y.import(from_x), (BundleImport{.applied = 4, .skipped = 0}));
  EXPECT_EQ(x.import(from_y), (BundleImport{.applied = 4, .skipped = 0}));
  // Again: nothing.
  EXPECT_EQ(y.import(from_x), (BundleImport{.applied = 0, .skipped = 4}));
  EXPECT_EQ(x.import(from_y), (BundleImport{.applied = 0, .skipped = 4}));
  // Whole logs, with what each side logged while importing: nothing.
  x.cursor = y.cursor = 0;
  EXPECT_EQ(x.import(y.export_to(dir / "y-all.mgb")).applied, 0u);
  EXPECT_EQ(y.import(x.export_to(dir / "x-all.mgb")).applied, 0u);

  // The same answers on both sides; only A's first successor differs, each
  // side keeping its own.
  for (auto [side, first_successor] : {std::pair(&x, "B"), std::pair(&y, "C")}) {
    SCOPED_TRACE(first_successor);
    OrrinDB& s = *side->m;
    std::vector<std::string> grains;
    for (auto [h, n] : {std::pair(a, "A"), std::pair(b, "B"), std::pair(c, "C"), std::pair(g, "G"),
                        std::pair(j, "J"), std::pair(t, "T"), std::pair(e, "E")}) {
      auto got = s.get(h);
      grains.push_back(fmt::format("{}: {}", n, got ? std::string(got->get_str("object").value_or("?")) : "absent"));
    }
    EXPECT_EQ(grains, (std::vector<std::string>{"A: paris", "B: rome", "C: oslo", "G: smith", "J: baker", "T: absent",
                                                "E: absent"}));
    auto latest = s.latest("m", "ada", "city");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->hash, c);
    std::vector<Hash> heads;
    const auto head_rows = s.heads("m", "ada", "city");
    ASSERT_TRUE(head_rows);
    for (auto& [h, at] : *head_rows) heads.push_back(h);
    EXPECT_EQ(heads, (std::vector<Hash>{c, b}));
    std::vector<std::string> history;
    const auto chain = s.history("m", "ada", "city");
    ASSERT_TRUE(chain);
    for (const auto& v : *chain) history.push_back(v.object);
    EXPECT_EQ(history, (std::vector<std::string>{"oslo", "paris"}));
    EXPECT_EQ(*s.open_forks(), (std::vector<ForkGroup>{{"m", "ada", "city", {c, b}}}));
    EXPECT_EQ(*s.latest("m", "dan", "job").value()->get_str("object"), "smith");
    EXPECT_EQ(s.latest("m", "bob", "likes").value(), std::nullopt);

    side->m.close();
    const std::string first = fmt::format("A|0|{}|", first_successor);
    EXPECT_EQ(side->names.lines(side->m.path(),
                                "SELECT hex(hash), svt IS NULL, hex(superseded_by), hex(supersedes) FROM grains "
                                "ORDER BY created_at"),
              (std::vector<std::string>{first, "B|1||A", "G|1||", "C|1||A", "J|1||"}));
    EXPECT_EQ(quarn_test::sqlite3_lines("PRAGMA integrity_check", side->m.path()), std::vector<std::string>{"ok"});
    side->m.reopen();
  }
}

}  // namespace
