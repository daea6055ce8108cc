// Hostile bytes as a bundle file: first the record reader alone, then a
// whole import into a small memory. Any result or error is fine; a crash, a
// grain stored under a hash that is not its content's, a head that is not a
// live grain, a damaged file, or a stored grain lost without a forget
// record naming it is not.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orrindb-core/fact.h"
#include "orrindb-store/src/bundle_format.h"
#include "orrindb-store/src/store.h"

namespace bundle_fuzz {

using orrindb_core::Fact;
using orrindb_core::Hash;
using orrindb_store::OrrinDB;

inline Fact fuzz_fact(const char* s, const char* p, const char* o, int64_t at) {
  Fact f(s, p, o);
  f.common.created_at = at;
  return f;
}

// The memory every input is imported into: a few facts, one superseded.
inline void fill_base(OrrinDB& s) {
  (void)s.add(fuzz_fact("ada", "city", "paris", 100));
  (void)s.add(fuzz_fact("bob", "likes", "tea", 200));
  auto old = s.add(fuzz_fact("cyd", "job", "smith", 300));
  if (old) (void)s.supersede(*old, fuzz_fact("cyd", "job", "baker", 400));
}

inline std::unique_ptr<OrrinDB> open_memory(const std::string& path) {
  auto s = OrrinDB::open_internal(path, {}, orrindb_store::telemetry::TelemetryMode::Off);
  return s ? std::move(*s) : nullptr;
}

struct Fixture {
  std::filesystem::path dir;
  std::string base, work, bundle;
  std::vector<Hash> seeded;
  Fixture() {
    char tmpl[] = "/tmp/bundle-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    dir = tmpl;
    base = (dir / "base.db").string();
    work = (dir / "work.db").string();
    bundle = (dir / "input.mgb").string();
    auto s = open_memory(base);
    if (!s) __builtin_trap();
    fill_base(*s);
    auto ops = s->changes_since(0, 100);
    if (!ops) __builtin_trap();
    for (const auto& op : *ops) seeded.push_back(op.hash);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline Fixture& fixture() {
  static Fixture f;
  return f;
}

inline int64_t count(OrrinDB& s, const char* sql) {
  auto n = s.query_i64(sql);
  if (!n) __builtin_trap();
  return *n;
}

}  // namespace bundle_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bundle_fuzz;
  const std::span<const uint8_t> input(data, size);

  // The reader: records tile the input exactly, or it stops with an error.
  std::set<Hash> forgotten;
  bool whole = false;
  if (auto reader = orrindb_store::BundleReader::open(input)) {
    size_t used = orrindb_store::kBundleMagic.size();
    for (;;) {
      auto rec = reader->next();
      if (!rec) break;
      if (!*rec) {
        whole = true;
        break;
      }
      used += orrindb_store::kBundleRecordHead + (*rec)->blob.size();
      if ((*rec)->op == 3) forgotten.insert((*rec)->hash);
    }
    if (whole && used != size) __builtin_trap();
  }

  Fixture& f = fixture();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(f.work + suffix, ec);
  std::filesystem::copy_file(f.base, f.work, ec);
  if (ec) __builtin_trap();
  if (auto w = orrindb_store::write_whole_file(f.bundle, input); !w) __builtin_trap();
  {
    auto s = open_memory(f.work);
    if (!s) __builtin_trap();
    const std::optional<int64_t> until =
        size > 4 && (data[size - 1] & 1) ? std::optional<int64_t>(static_cast<int8_t>(data[4])) : std::nullopt;
    (void)s->import_bundle_until(f.bundle, until);
    auto report = s->verify();
    if (!report || !report->passed()) __builtin_trap();
    for (const Hash& h : f.seeded) {
      auto has = s->has_grain(h);
      if (!has || (!*has && !forgotten.contains(h))) __builtin_trap();
    }
    if (count(*s, "SELECT count(*) FROM heads h LEFT JOIN grains g ON g.seq = h.seq WHERE g.svt IS NOT NULL OR "
                  "g.seq IS NULL") != 0)
      __builtin_trap();
  }
  return 0;
}
