#pragma once
// What the adapter's tests share: a facade over a fresh memory file (with or
// without telemetry), grains added through it, and reading engine results.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry_mode.h"
#include "tessor/src/error.h"
#include "tessor/src/model.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace adapter_test {

using orrindb_cal::OrrinDbFacade;
using orrindb_core::Hash;
using orrindb_core::Json;
using orrindb_store::OrrinDB;
using orrindb_store::telemetry::TelemetryMode;

inline constexpr int64_t kT0 = 1'700'000'000'000;

inline std::unique_ptr<OrrinDbFacade> open_facade(const std::string& path, TelemetryMode telemetry = TelemetryMode::Off) {
  auto s = OrrinDB::open_internal(path, std::nullopt, telemetry);
  EXPECT_TRUE(s) << s.error().to_string();
  if (!s) return nullptr;
  return std::make_unique<OrrinDbFacade>(std::move(*s), "shared");
}

// A fact's fields in namespace "shared" unless told; created_at counts
// milliseconds from kT0.
inline Json fact(const std::string& s, const std::string& p, const std::string& o, int64_t at = 0,
                 const std::string& ns = "shared") {
  return {{"subject", s}, {"relation", p}, {"object", o}, {"created_at", kT0 + at}, {"namespace", ns}};
}

// "<error>: ..." for a failure, so that a failed expectation shows it.
template <class T>
std::string err(const tessor::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

inline std::vector<std::string> hashes_of(const std::vector<tessor::GrainRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.emplace_back(r.hash());
  return out;
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(TelemetryMode::Off); }
  void reopen(TelemetryMode telemetry) {
    facade_.reset();
    facade_ = open_facade(path(), telemetry);
    ASSERT_TRUE(facade_);
  }
  std::string path() const { return dir_ / "mem.db"; }

  std::string add(const Json& fields, std::string_view type = "fact") {
    auto h = facade_->cal_add(type, fields);
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? h->to_string() : std::string();
  }
  void forget(const std::string& hex) {
    auto done = facade_->cal_delete(*Hash::from_hex(hex));
    EXPECT_TRUE(done) << done.error().to_string();
  }
  // Runs op(store) under the store lock; the test fails on an error.
  template <class F>
  auto with_store(F&& op) {
    auto r = facade_->with_store("test", std::forward<F>(op));
    EXPECT_TRUE(r) << r.error().to_string();
    return r;
  }

  store_test::TempDir dir_;
  std::unique_ptr<OrrinDbFacade> facade_;
};

}  // namespace adapter_test
