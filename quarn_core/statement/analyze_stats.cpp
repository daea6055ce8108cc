#include "quarn_core/statement/analyze_stats.h"

#include <spdlog/spdlog.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/connection.h"
#include "quarn_core/connection_reparse.h"
#include "quarn_core/database.h"
#include "quarn_core/schema.h"
#include "quarn_core/schema_holders.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/io/io.h"
#include "quarn_core/stats.h"

namespace quarn_core::statement {

bool starts_with_analyze(std::string_view sql) {
  const size_t at = sql.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return false;
  return quarn_common::eq_ignore_ascii_case(sql.substr(at, 7), "analyze");
}

void refresh_analyze_stats(const std::shared_ptr<Connection>& conn) {
  if (!conn || !conn->database() || !conn->get_tx_state().is_none()) return;
  auto pager = conn->pager();
  if (!pager) return;
  ConnectionStatements statements(conn);
  const uint64_t before = conn->catalog_generation();
  schema::refresh_analyze_stats(conn->catalog(), statements, conn->is_db_initialized(), conn->is_nested(),
                                conn->get_tx_state().is_write(), [&] { return pager->io()->step(); });
  if (conn->catalog_generation() == before) return;  // nothing read
  // Other connections of the file take the statistics from the published
  // catalog when it is the same schema; after another schema change they
  // read them with it.
  auto mine = conn->schema();
  Database& db = *conn->database();
  std::unique_lock guard(db.schema_mutex());
  auto& published = db.schema_slot_locked(guard);
  if (published && published->schema_version == mine->schema_version) db.publish_schema_locked(mine, guard);
}

}  // namespace quarn_core::statement
