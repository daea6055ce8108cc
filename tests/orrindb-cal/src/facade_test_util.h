#pragma once
// What the store bridge's tests share: a facade over a fresh memory file in a
// scratch directory, and fields of a fact as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace facade_test {

using orrindb_cal::Json;
using orrindb_cal::OrrinDbFacade;

inline constexpr int64_t kT0 = 1'700'000'000'000;

inline std::unique_ptr<OrrinDbFacade> open_facade(const std::string& path,
                                                  std::optional<std::string> default_ns = "shared") {
  auto store = store_test::open_store(path);
  if (!store) return nullptr;
  return std::make_unique<OrrinDbFacade>(std::move(store), std::move(default_ns));
}

// A fact's fields; created_at counts milliseconds from kT0.
inline Json fact(const std::string& s, const std::string& p, const std::string& o, int64_t at = 0,
                 std::optional<std::string> ns = std::nullopt) {
  Json j = {{"subject", s}, {"relation", p}, {"object", o}, {"created_at", kT0 + at}};
  if (ns) j["namespace"] = *ns;
  return j;
}

// The meta rows under a prefix, the prefix taken off, sorted by name.
inline std::vector<std::pair<std::string, std::string>> meta_rows(const OrrinDbFacade& f, std::string_view prefix) {
  auto rows = f.with_store("test", [&](orrindb_store::OrrinDB& s) { return s.meta_scan(prefix); });
  EXPECT_TRUE(rows) << rows.error().to_string();
  if (!rows) return {};
  std::sort(rows->begin(), rows->end());
  return *rows;
}

// The stored text of one meta row, or nothing.
inline std::optional<std::string> meta_row(const OrrinDbFacade& f, std::string_view key) {
  for (auto& [k, v] : meta_rows(f, key))
    if (k.empty()) return v;
  return std::nullopt;
}

inline void put_meta_row(const OrrinDbFacade& f, std::string_view key, std::string_view value) {
  auto r = f.with_store("test", [&](orrindb_store::OrrinDB& s) { return s.meta_put(key, value); });
  EXPECT_TRUE(r) << r.error().to_string();
}

// While set, every write to the meta table fails in the store (a trigger
// refuses it), as a full disk or a lost lock would make it fail.
inline void refuse_meta_writes(const OrrinDbFacade& f, bool refuse) {
  auto r = f.with_store("test", [&](orrindb_store::OrrinDB& s) -> orrindb_core::Result<void> {
    if (refuse) {
      if (auto a = s.execute("CREATE TRIGGER refuse_meta_put BEFORE INSERT ON meta BEGIN "
                             "SELECT RAISE(ABORT, 'meta writes refused'); END");
          !a)
        return std::unexpected(a.error());
      if (auto b = s.execute("CREATE TRIGGER refuse_meta_delete BEFORE DELETE ON meta BEGIN "
                             "SELECT RAISE(ABORT, 'meta writes refused'); END");
          !b)
        return std::unexpected(b.error());
      return {};
    }
    if (auto a = s.execute("DROP TRIGGER refuse_meta_put"); !a) return std::unexpected(a.error());
    if (auto b = s.execute("DROP TRIGGER refuse_meta_delete"); !b) return std::unexpected(b.error());
    return {};
  });
  ASSERT_TRUE(r) << r.error().to_string();
}

}  // namespace facade_test
