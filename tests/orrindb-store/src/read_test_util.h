/*
 * Keeps one database file in a temporary directory and opens, closes and reopens a store on it
 * with the same options, so the data outlives any single store object. The grain helpers set
 * namespace and creation time explicitly and go through one shared add, whose hash the tests keep.
 * The free functions at the end turn results and expected hashes into the same string form, so one
 * assertion compares a whole ordered result.
 */
#pragma once
// A memory the read tests fill through the store's own add, and the sqlite3
// command to read or doctor its file once the store is closed.
#include <string>
#include <vector>

#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace read_test {

using orrindb_core::Hash;
using orrindb_store::OrrinDB;

class Memory {
 public:
  explicit Memory(std::optional<orrindb_store::OrrinDbOptions> options = {},
                  orrindb_store::telemetry::TelemetryMode telemetry = orrindb_store::telemetry::TelemetryMode::Off)
      : options_(std::move(options)), telemetry_(telemetry) {
    reopen();
  }
  // Opens the store again if it was closed. The reference is good only until the next close,
  // reopen or doctor, which destroy the object behind it.
  OrrinDB& operator*() { return *store(); }
  OrrinDB* operator->() { return store(); }
  const std::string& path() const { return path_; }

  Hash fact(const std::string& ns, const std::string& s, const std::string& p, const std::string& o,
            int64_t created_at, std::optional<std::string> embedding_text = {}) {
    orrindb_core::Fact f(s, p, o);
    f.common.namespace_ = ns;
    f.common.created_at = created_at;
    f.common.embedding_text = std::move(embedding_text);
    return add(f);
  }
  Hash event(const std::string& ns, const std::string& content, int64_t created_at,
             std::optional<std::string> session = {}) {
    orrindb_core::Event e(content);
    e.common.namespace_ = ns;
    e.common.created_at = created_at;
    e.session_id = std::move(session);
    return add(e);
  }
  Hash add(const orrindb_core::AddableDyn& g) {
    auto h = store()->add(g);
    // A failed add marks the test as failed but lets it run on with a default Hash.
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? *h : Hash{};
  }

  void close() { store_.reset(); }
  void reopen() {
    // The old store goes first, so that two never hold the file at once. If the open fails, store_
    // stays null and the next access tries again.
    store_.reset();
    auto s = OrrinDB::open_internal(path_, options_, telemetry_);
    EXPECT_TRUE(s) << s.error().to_string();
    store_ = s ? std::move(*s) : nullptr;
  }
  // Runs SQL with the sqlite3 command on the closed file, then reopens.
  std::string doctor(const std::string& sql) {
    close();
    std::string out = db_test::sqlite(path_, sql);
    reopen();
    return out;
  }

 private:
  // Order matters here: path_ is built from dir_, and store_, declared last, is destroyed before
  // both.
  db_test::TempDir dir_;
  std::string path_ = dir_ / "mem.db";
  std::optional<orrindb_store::OrrinDbOptions> options_;
  orrindb_store::telemetry::TelemetryMode telemetry_;
  std::unique_ptr<OrrinDB> store_;

  OrrinDB* store() {
    if (!store_) reopen();
    return store_.get();
  }
};

inline std::vector<std::string> hashes_of(const std::vector<orrindb_core::DeserializedGrain>& grains) {
  std::vector<std::string> out;
  for (const auto& g : grains) out.push_back(g.hash.to_string());
  return out;
}

inline std::vector<std::string> hexes(std::initializer_list<Hash> hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.to_string());
  return out;
}

}  // namespace read_test
