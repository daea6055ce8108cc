// InitCdcVersion: the instruction of PRAGMA capture_data_changes_conn. It
// makes sure the capture table and the version table quarn_cdc_version
// exist, records the capture table's layout (v1 or v2) there or reads the
// one recorded, and leaves the setting for the halt to hand over to the
// connection.
//
// The work is a chain of nested statements on the program's connection,
// one after another: whether the capture table exists, its CREATE, the
// version table's CREATE, the version row (INSERT OR IGNORE: a recorded
// version stays), and the version read back. Any of them may wait for I/O;
// the chain's progress stays in the active-op slot and continues there
// when the instruction runs again. While they run the connection's
// autocommit flag is off, so that no nested halt ends the PRAGMA's own
// transaction; the progress record puts the flag back whenever it goes.
#include <fmt/format.h>

#include "quarn_core/capture_settings.h"
#include "quarn_core/connection.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;

constexpr std::string_view kVersionTable = "quarn_cdc_version";

enum class Phase : uint8_t { CheckTable, CreateCdcTable, CreateVersionTable, InsertVersion, ReadVersion };

const char* phase_name(Phase p) {
  switch (p) {
    case Phase::CheckTable: return "CheckTable";
    case Phase::CreateCdcTable: return "CreateCdcTable";
    case Phase::CreateVersionTable: return "CreateVersionTable";
    case Phase::InsertVersion: return "InsertVersion";
    case Phase::ReadVersion: return "ReadVersion";
  }
  return "?";
}

struct InitCdcProgress final : OpProgress {
  std::shared_ptr<Connection> conn;
  bool saved_autocommit = true;
  std::unique_ptr<schema::InternalStatement> stmt;
  Phase phase = Phase::CheckTable;
  bool table_existed = false;
  std::optional<quarn_core::CdcVersion> version_read;

  ~InitCdcProgress() override { release(); }
  void release() {
    stmt.reset();
    if (conn) conn->auto_commit.store(saved_autocommit, std::memory_order_release);
    conn.reset();
  }
};

// A text inside single quotes: every quote doubled.
std::string literal_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

quarn_core::CdcVersion setting_version(const insn::InitCdcVersion& i) {
  return i.version == vdbe::CdcVersion::V1 ? quarn_core::CdcVersion::V1 : quarn_core::CdcVersion::V2;
}

std::string sql_of(Phase phase, const insn::InitCdcVersion& i, const InitCdcProgress& st) {
  const std::string name = literal_text(i.cdc_table_name);
  switch (phase) {
    case Phase::CheckTable:
      return fmt::format("SELECT 1 FROM sqlite_schema WHERE type='table' AND name='{}'", name);
    case Phase::CreateCdcTable:
      return fmt::format(
          "CREATE TABLE IF NOT EXISTS {} (change_id INTEGER PRIMARY KEY AUTOINCREMENT, change_time INTEGER, {}"
          "change_type INTEGER, table_name TEXT, id, before BLOB, after BLOB, updates BLOB)",
          schema::quote_table_name(i.cdc_table_name),
          setting_version(i) == quarn_core::CdcVersion::V1 ? "" : "change_txn_id INTEGER, ");
    case Phase::CreateVersionTable:
      return fmt::format("CREATE TABLE IF NOT EXISTS {} (table_name TEXT PRIMARY KEY, version TEXT NOT NULL)",
                         kVersionTable);
    case Phase::InsertVersion:
      // A capture table made before versions were recorded has the v1
      // layout.
      return fmt::format("INSERT OR IGNORE INTO {} (table_name, version) VALUES ('{}', '{}')", kVersionTable, name,
                         st.table_existed ? "v1" : to_string(setting_version(i)));
    case Phase::ReadVersion:
      return fmt::format("SELECT version FROM {} WHERE table_name = '{}'", kVersionTable, name);
  }
  return {};
}

Result<void> start_phase(InitCdcProgress& st, Phase phase, const insn::InitCdcVersion& i) {
  st.stmt.reset();
  st.phase = phase;
  st.stmt = QTRY(prepare_nested_statement(st.conn, sql_of(phase, i, st)));
  return {};
}

Result<void> take_row(InitCdcProgress& st) {
  switch (st.phase) {
    case Phase::CheckTable: st.table_existed = true; return {};
    case Phase::ReadVersion: {
      const auto row = st.stmt->row();
      const std::string text = row.empty() ? std::string() : row[0].to_string();
      if (text == "v1") {
        st.version_read = quarn_core::CdcVersion::V1;
      } else if (text == "v2") {
        st.version_read = quarn_core::CdcVersion::V2;
      } else {
        return Err(TolveError::internal(fmt::format("unexpected CDC version: {}", text)));
      }
      return {};
    }
    default:
      return Err(TolveError::internal(
          fmt::format("op_init_cdc_version: unexpected Row from non-SELECT phase {}", phase_name(st.phase))));
  }
}

// The nested statement is done: the next phase, or the setting.
Result<bool> next_phase(InitCdcProgress& st, ProgramState& s, const insn::InitCdcVersion& i) {
  switch (st.phase) {
    case Phase::CheckTable: QTRY_VOID(start_phase(st, Phase::CreateCdcTable, i)); return false;
    case Phase::CreateCdcTable: QTRY_VOID(start_phase(st, Phase::CreateVersionTable, i)); return false;
    case Phase::CreateVersionTable: QTRY_VOID(start_phase(st, Phase::InsertVersion, i)); return false;
    case Phase::InsertVersion: QTRY_VOID(start_phase(st, Phase::ReadVersion, i)); return false;
    case Phase::ReadVersion:
      s.extras().pending_cdc_info =
          QTRY(CaptureDataChangesInfo::parse(i.cdc_mode, st.version_read.value_or(setting_version(i))));
      return true;
  }
  return true;
}

Result<InsnStep> run(const Program& p, ProgramState& s, const insn::InitCdcVersion& i) {
  if (!s.active_op_state.holds(ActiveOpKind::InitCdcVersion)) {
    const auto parsed = QTRY(CaptureDataChangesInfo::parse(i.cdc_mode, setting_version(i)));
    if (!parsed) {
      s.extras().pending_cdc_info = std::optional<CaptureDataChangesInfo>();
      return advance(s);
    }
    // Capture on already, into the same table: only the mode changes, the
    // table keeps its recorded layout. Another table is set up like a first
    // one, so that it exists before the first change is written to it.
    if (const auto current = p.connection->capture_data_changes_info(); current && current->table == parsed->table) {
      s.extras().pending_cdc_info = QTRY(CaptureDataChangesInfo::parse(i.cdc_mode, current->version));
      return advance(s);
    }
  }
  auto* st = QTRY(s.active_op_state.get<InitCdcProgress>(ActiveOpKind::InitCdcVersion));
  if (!st->conn) {
    st->conn = p.connection;
    st->saved_autocommit = st->conn->auto_commit.exchange(false, std::memory_order_acq_rel);
    QTRY_VOID(start_phase(*st, Phase::CheckTable, i));
  }
  for (;;) {
    auto step = QTRY(st->stmt->step());
    switch (step.kind) {
      case schema::InternalStep::Kind::Row: QTRY_VOID(take_row(*st)); break;
      case schema::InternalStep::Kind::Io: return InsnStep::io(s, std::move(step.completion));
      case schema::InternalStep::Kind::Interrupt: return Err(TolveError(K::Interrupt));
      case schema::InternalStep::Kind::Busy: return Err(TolveError::busy());
      case schema::InternalStep::Kind::Done:
        if (QTRY(next_phase(*st, s, i))) {
          s.active_op_state.clear();
          return advance(s);
        }
        break;
    }
  }
}

Result<InsnStep> op_init_cdc_version(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::InitCdcVersion>(in));
  auto r = run(p, s, *i);
  // A failure starts the chain over on the next execution.
  if (!r && s.active_op_state.holds(ActiveOpKind::InitCdcVersion)) s.active_op_state.clear();
  return r;
}

}  // namespace

void register_capture_handlers(HandlerTable& t) { t.set<insn::InitCdcVersion>(op_init_cdc_version); }

}  // namespace quarn_core::vdbe
