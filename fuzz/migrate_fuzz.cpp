// Hostile bytes as an export handed to the importers. The first byte picks
// the source; for mem0 a NUL byte splits the rest into the export and the
// history. Each input is imported into a copy of a small memory that holds
// one memory of every importer already. Any report or error is fine; a
// crash, a damaged file, a deferred text index left behind, a report that
// does not add up to the rows stored, or more notes than the cap is not.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orrindb-store/src/migrate.h"
#include "orrindb-store/src/store.h"

namespace migrate_fuzz {

using orrindb_store::OrrinDB;

inline constexpr std::string_view kSources[] = {"mem0",  "mem0-history",   "zep",       "graphiti", "letta",
                                                "letta-archival", "langgraph", "langmem",  "jsonl"};

inline std::unique_ptr<OrrinDB> open_memory(const std::string& path) {
  auto s = OrrinDB::open_internal(path, {}, orrindb_store::telemetry::TelemetryMode::Off);
  return s ? std::move(*s) : nullptr;
}

// One record of every source, stamped, so that inputs meet memories
// imported before.
inline void fill_base(OrrinDB& s) {
  auto import = [&](std::string_view source, std::string_view payload) {
    if (!orrindb_store::migrate::migrate_payload(s, "shared", source, payload, std::nullopt)) __builtin_trap();
  };
  import("mem0-history", R"([{"memory_id": "m1", "event": "ADD", "new_memory": "tea", "created_at": 1},)"
                         R"({"memory_id": "m1", "event": "UPDATE", "new_memory": "oolong", "created_at": 2}])");
  import("mem0", R"([{"id": "e1", "memory": "lives in Oslo", "created_at": 3}])");
  import("zep", R"({"edges": [{"fact": "a knows b", "uuid": "x", "created_at": 4}]})");
  import("letta", R"({"name": "a", "blocks": [{"label": "human", "value": "Ana"}], "created_at": 5})");
  import("letta-archival", R"({"text": "a passage", "created_at": 6})");
  import("langgraph", R"({"key": "k1", "value": {"n": 1}, "created_at": 7})");
  import("jsonl", R"({"content": "a line", "created_at": 8})");
}

struct Fixture {
  std::filesystem::path dir;
  std::string base, work;
  Fixture() {
    char tmpl[] = "/tmp/migrate-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    dir = tmpl;
    base = (dir / "base.db").string();
    work = (dir / "work.db").string();
    auto s = open_memory(base);
    if (!s) __builtin_trap();
    fill_base(*s);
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

inline int64_t rows(OrrinDB& s) {
  auto n = s.query_i64("SELECT count(*) FROM grains");
  if (!n) __builtin_trap();
  return *n;
}

}  // namespace migrate_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace migrate_fuzz;
  if (size == 0) return 0;
  const std::string_view source = kSources[data[0] % std::size(kSources)];
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string_view> history;
  if (source == "mem0") {
    if (const size_t nul = payload.find('\0'); nul != std::string_view::npos) {
      history = payload.substr(nul + 1);
      payload = payload.substr(0, nul);
    }
  }

  Fixture& f = fixture();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(f.work + suffix, ec);
  std::filesystem::copy_file(f.base, f.work, ec);
  if (ec) __builtin_trap();
  auto s = open_memory(f.work);
  if (!s) __builtin_trap();
  const int64_t before = rows(*s);
  auto report = orrindb_store::migrate::migrate_payload(*s, "shared", source, payload, history);
  if (s->defer_text_index()) __builtin_trap();
  if (report) {
    if (report->notes.size() > orrindb_store::migrate::MigrateReport::kMaxNotes + 1) __builtin_trap();
    const bool mem0 = source.starts_with("mem0");
    if (!mem0 && (report->superseded != 0 || report->forgotten != 0)) __builtin_trap();
    const int64_t stored = static_cast<int64_t>(report->added + report->superseded - report->forgotten);
    if (rows(*s) != before + stored) __builtin_trap();
  }
  auto verified = s->verify();
  if (!verified || !verified->passed()) __builtin_trap();
  return 0;
}
