#include "quarn_core/statement/analyze_stats.h"

#include <spdlog/spdlog.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/schema.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/stats.h"

namespace quarn_core::statement {

bool starts_with_analyze(std::string_view sql) {
  const size_t at = sql.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return false;
  return quarn_common::eq_ignore_ascii_case(sql.substr(at, 7), "analyze");
}

namespace {

Result<stats::AnalyzeStats> read_stats(const std::shared_ptr<Connection>& conn, const schema::Schema& catalog) {
  stats::AnalyzeStats fresh;
  auto stmt = QTRY(prepare_with_origin(conn, "SELECT tbl, idx, stat FROM sqlite_stat1", PrepareOrigin::Internal));
  for (const auto& row : QTRY(stmt->run_collect_rows())) {
    QTRY_VOID(stats::load_sqlite_stat1_row(row, catalog, fresh));
  }
  return fresh;
}

}  // namespace

void refresh_analyze_stats(const std::shared_ptr<Connection>& conn) {
  if (!conn || !conn->database() || !conn->is_db_initialized() || !conn->get_tx_state().is_none()) return;
  auto current = conn->schema();
  if (!current || !current->get_table("sqlite_stat1")) return;
  auto fresh = read_stats(conn, *current);
  if (!fresh) {
    spdlog::warn("Failed to refresh analyze stats: {}", fresh.error().to_string());
    return;
  }
  Database& db = *conn->database();
  std::shared_ptr<schema::Schema> next;
  {
    std::unique_lock guard(db.schema_mutex());
    auto& published = db.schema_slot_locked(guard);
    // Another connection changed the schema meanwhile: its catalog loads
    // the statistics itself when it is read.
    if (!published || published->schema_version != current->schema_version) return;
    auto copy = published->try_clone();
    if (!copy) {
      spdlog::warn("Failed to refresh analyze stats: {}", copy.error().to_string());
      return;
    }
    next = std::make_shared<schema::Schema>(std::move(*copy));
    next->analyze_stats = std::move(*fresh);
    db.publish_schema_locked(next, guard);
  }
  conn->set_schema(std::move(next));
}

}  // namespace quarn_core::statement
