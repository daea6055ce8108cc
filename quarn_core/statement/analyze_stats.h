#pragma once
// After ANALYZE the planner statistics come from sqlite_stat1 again, so the
// next statements are planned with what it just measured.
#include <memory>
#include <string_view>

namespace quarn_core {
class Connection;
}

namespace quarn_core::statement {

// True for SQL whose first word is ANALYZE (leading white space skipped).
bool starts_with_analyze(std::string_view sql);
// Re-reads sqlite_stat1 of the main database into the published catalog and
// the connection's copy. Only outside a transaction; a failure is logged and
// leaves the old statistics.
void refresh_analyze_stats(const std::shared_ptr<Connection>& conn);

}  // namespace quarn_core::statement
