// Verification: the engine's structural check of the file, then the content
// addressing of every grain (its blob decoded, its hash recomputed and
// compared with the stored one). Findings are reported, not raised.
#include <algorithm>

#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store {
namespace {

// The engine's own full-text tables hold none of the memory's data (the
// store keeps its text index in tables of its own).
constexpr std::string_view kInternalFts = "__quarn_internal_fts";

std::vector<uint8_t> bytes_or_empty(const quarn::rows::Row& row, size_t i) {
  auto v = row.get_value(i);
  if (!v) return {};
  return v_blob(*v).value_or(std::vector<uint8_t>{});
}

}  // namespace

Result<VerifyReport> OrrinDB::verify() {
  VerifyReport report;
  std::string findings;
  for (const auto& row : STORE_TRY(query_all("PRAGMA integrity_check"))) {
    auto v = row.get_value(0);
    const std::string* line = v ? v->as_text() : nullptr;
    if (!line || *line == "ok") continue;
    if (line->find(kInternalFts) != std::string::npos) {
      report.internal_fts_lines.push_back(*line);
      continue;
    }
    if (!findings.empty()) findings += "; ";
    findings += *line;
  }
  if (!findings.empty()) report.integrity = std::move(findings);

  auto rows = STORE_TRY(query_all("SELECT hash, blob FROM grains"));
  report.grains = rows.size();
  for (const auto& row : rows) {
    const std::vector<uint8_t> stored = bytes_or_empty(row, 0);
    auto grain = orrindb_core::deserialize_blob(bytes_or_empty(row, 1));
    if (!grain) {
      ++report.undecodable;
    } else if (stored.size() != Hash::kSize ||
               !std::equal(stored.begin(), stored.end(), grain->hash.bytes().begin())) {
      ++report.mismatches;
    }
  }
  return report;
}

}  // namespace orrindb_store
