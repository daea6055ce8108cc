#pragma once
// What the memory store's tests share: a scratch directory, opening a store
// that must open, a clock the test sets, and reading values back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "orrindb-store/src/store.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace store_test {

using db_test::TempDir;
using orrindb_store::OrrinDB;
using orrindb_store::OrrinDbOptions;
using orrindb_store::telemetry::TelemetryMode;

// A clock the test moves by hand, shared with the store it is given to.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  orrindb_store::WallClock fn() const {
    return [ms = ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void set(int64_t v) const { ms->store(v); }
};

// Every (text, id) of a term or vocabulary cache, in text order.
inline std::map<std::string, int64_t> cache_entries(const orrindb_store::TermCache& cache) {
  std::map<std::string, int64_t> out;
  cache.for_each([&](std::string_view text, int64_t id) { out.emplace(text, id); });
  return out;
}

inline std::unique_ptr<OrrinDB> open_store(const std::string& path, std::optional<OrrinDbOptions> options = {},
                                           orrindb_store::OpenOverrides overrides = {}) {
  auto s = OrrinDB::open_internal(path, std::move(options), TelemetryMode::Off, overrides);
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? std::move(*s) : nullptr;
}

// Column 0 of each row, rendered as sqlite3's list mode prints it.
inline std::vector<std::string> column0(OrrinDB& s, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = s.query_all(sql);
  EXPECT_TRUE(rows) << rows.error().to_string();
  if (!rows) return out;
  for (const auto& r : *rows) {
    auto v = r.get_value(0);
    if (!v) continue;
    if (auto i = v->as_integer()) out.push_back(std::to_string(*i));
    else if (auto* t = v->as_text()) out.push_back(*t);
    else out.push_back(v->debug());
  }
  return out;
}

// Every row, its columns joined by '|' as sqlite3's list mode prints them:
// NULL as nothing, a blob as lower-case hex.
inline std::vector<std::string> rows_text(OrrinDB& s, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = s.query_all(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::string line;
    for (size_t i = 0; i < r.column_count(); ++i) {
      if (i) line += '|';
      auto v = r.get_value(i);
      if (!v || v->is_null()) continue;
      if (auto n = v->as_integer()) line += std::to_string(*n);
      else if (auto* t = v->as_text()) line += *t;
      else if (auto* b = v->as_blob()) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (uint8_t c : *b) line += kHex[c >> 4], line += kHex[c & 15];
      } else line += v->debug();
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Every row of every table of the memory file, sorted: equal dumps mean an
// unchanged file.
inline std::vector<std::string> table_dump(OrrinDB& s) {
  std::vector<std::string> out;
  for (const char* t : {"meta", "terms", "grains", "embeddings", "fts_vocab", "fts_post", "fts_doc", "triples", "osp",
                        "entity_latest", "heads", "oplog", "thread_idx"})
    for (auto& row : rows_text(s, std::string("SELECT * FROM ") + t)) out.push_back(t + (": " + row));
  std::sort(out.begin(), out.end());
  return out;
}

// The test's own tokenizer for ASCII text: lower-cased runs of letters and digits.
inline std::map<std::string, int64_t> ascii_terms(const std::string& text) {
  std::map<std::string, int64_t> out;
  std::string cur;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      ++out[cur];
      cur.clear();
    }
  }
  return out;
}

inline std::string meta_value(OrrinDB& s, const std::string& key) {
  auto v = column0(s, "SELECT v FROM meta WHERE k = '" + key + "'");
  return v.empty() ? "<none>" : v[0];
}

// sqlite3's lines on the file at `path` with every hash hex (as hex() gives
// it) replaced by the grain's name.
class Named {
 public:
  void name(const orrindb_core::Hash& h, std::string n) { names_[upper(h.to_string())] = std::move(n); }
  std::vector<std::string> lines(const std::string& path, const std::string& sql) const {
    auto out = quarn_test::sqlite3_lines(sql, path);
    for (auto& line : out)
      for (const auto& [hex, n] : names_)
        for (size_t at = line.find(hex); at != std::string::npos; at = line.find(hex)) line.replace(at, hex.size(), n);
    return out;
  }

 private:
  std::map<std::string, std::string> names_;
  static std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

}  // namespace store_test
