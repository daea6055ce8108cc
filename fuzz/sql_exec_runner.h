#pragma once
// Runs a SQL script on an in-memory database opened with every
// experimental feature switched on (views, custom types, encryption, index
// methods, auto-vacuum, VACUUM, ATTACH, generated columns, WITHOUT ROWID):
// each command is prepared and stepped to its end or to a bounded number
// of rows; any command may fail. Shared by the mutated-SQL fuzz target and
// the test that replays its seeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_parser/src/parser.h"

namespace quarn_fuzz {

inline constexpr int kMaxRowsPerCommand = 2000;
inline constexpr int kMaxCommands = 256;

inline quarn_core::DatabaseOptions every_switch() {
  quarn_core::DatabaseOptions o;
  o.enable_views = o.enable_custom_types = o.enable_encryption = o.enable_index_method = 1;
  o.enable_autovacuum = o.enable_vacuum = o.enable_attach = o.enable_generated_columns = 1;
  o.enable_without_rowid = 1;
  return o;
}

inline void run_bounded(quarn_core::statement::Statement& stmt) {
  using quarn_core::vdbe::StepResult;
  for (int rows = 0; rows < kMaxRowsPerCommand;) {
    auto r = stmt.step();
    if (!r) return;
    switch (*r) {
      case StepResult::Row: ++rows; break;
      case StepResult::IO:
      case StepResult::IoYield:
        if (stmt.state().io_completions) {
          if (!stmt.pager()->io()->wait_for_completion(*stmt.state().io_completions)) return;
        } else if (!stmt.pager()->io()->step()) {
          return;
        }
        break;
      default: return;
    }
  }
}

// The connection the script ran on, still open; none when the database
// could not be opened.
inline std::shared_ptr<quarn_core::Connection> run_sql_script(std::string_view sql) {
  using namespace quarn_core;
  const std::string path = ":memory:";
  auto db = Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), every_switch(),
                                           std::nullopt);
  if (!db) return nullptr;
  auto conn = (*db)->connect();
  if (!conn) return nullptr;
  quarn_parser::parser::Parser parser(sql);
  for (int n = 0; n < kMaxCommands; ++n) {
    const size_t start = parser.offset();
    auto cmd = parser.next_cmd();
    if (!cmd || !*cmd) break;
    auto stmt = statement::run_cmd(*conn, std::move(**cmd), sql.substr(start, parser.offset() - start));
    if (stmt) run_bounded(**stmt);
  }
  return *conn;
}

}  // namespace quarn_fuzz
