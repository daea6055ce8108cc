#pragma once
// Statements run here and through the sqlite3 command as a black box, each
// on its own copy of one file made by the same setup: each statement fails
// in both or in neither, with the same kind of error, the files end with
// the same rows (rowids included) and sqlite_sequence, and sqlite3 finds
// ours sound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

namespace quarn_test {

// The kind of a failure, as both engines word it.
inline std::string error_kind(const std::string& message) {
  if (message.empty()) return "ok";
  // sqlite3 words every foreign-key failure the same; ours tell the
  // immediate, deferred and end-of-statement ones apart.
  for (const char* fk : {"FOREIGN KEY constraint failed", "foreign key constraint failed"}) {
    if (message.find(fk) != std::string::npos) return "FOREIGN KEY constraint failed";
  }
  // DDL refusals: ours keep their own texts.
  if (message.find("No such table") != std::string::npos) return "no such table";
  if (message.find("already exists") != std::string::npos) return "already exists";
  // ALTER TABLE refusals: the two engines word why differently.
  if (message.find("duplicate column name") != std::string::npos) return "duplicate column name";
  for (const char* refused : {"cannot drop", "error in trigger", "error in view", "error in table", "error in index"}) {
    if (message.find(refused) != std::string::npos) return "ALTER TABLE refused";
  }
  for (const char* kind : {"UNIQUE constraint failed", "NOT NULL constraint failed", "CHECK constraint failed",
                           "database or disk is full", "datatype mismatch", "no such table", "no such column",
                           "has no column named", "values were supplied", "cannot store", "values for", "may not be modified",
                           "does not match any PRIMARY KEY or UNIQUE constraint", "cannot INSERT into generated column",
                           "cannot UPDATE generated column", "columns assigned", "misuse of aggregate",
                           "may not appear in FROM clause", "ambiguous column name", "no such function",
                           "there is already another table or index with this name", "name reserved for internal use",
                           "duplicate column name", "Cannot add a NOT NULL column with default value NULL",
                           "Cannot add a column with non-constant default", "should reference only one column",
                           "Cannot add a REFERENCES column with non-NULL default value"}) {
    if (message.find(kind) != std::string::npos) return kind;
  }
  // Any other text (a RAISE message, say) compares bare: without our
  // "Runtime error: " and sqlite3's " (19)".
  std::string bare = message;
  for (const char* prefix : {"Runtime error: ", "Transaction error: "}) {
    if (bare.starts_with(prefix)) bare = bare.substr(std::string_view(prefix).size());
  }
  if (const auto open = bare.rfind(" ("); open != std::string::npos && bare.ends_with(")")) bare.resize(open);
  return "other: " + bare;
}

// sqlite3's messages of a script of one statement per line, by line.
inline std::vector<std::string> sqlite_errors(const std::string& path, const std::vector<std::string>& statements) {
  std::string script;
  for (const auto& s : statements) script += s + ";\n";
  std::vector<std::string> out(statements.size());
  for (const auto& line : sqlite3_lines(script, path)) {
    const auto at = line.find("error near line ");
    if (at == std::string::npos) continue;
    const size_t n = std::stoul(line.substr(at + 16));
    const auto colon = line.find(": ", at);
    if (n >= 1 && n <= out.size()) out[n - 1] = line.substr(colon + 2);
  }
  return out;
}

inline std::string dump(const SchemaDb& db, const std::vector<std::string>& tables) {
  std::string q;
  for (const auto& t : tables) q += "SELECT '" + t + "', rowid, * FROM " + t + " ORDER BY rowid;";
  q += "SELECT name FROM sqlite_schema WHERE name = 'sqlite_sequence';";
  return db.sqlite(".mode quote\n" + q);
}

struct Script {
  const char* name;
  std::string setup;
  std::vector<std::string> tables;
  std::vector<std::string> statements;
  // Run by sqlite3 on both files afterwards: it continues what was written.
  std::string after = "";
  DatabaseOptions options = {};
  // The back end ours runs on; none: the file's own.
  std::shared_ptr<io::IO> io = nullptr;
  // Ours runs the statements in the multi-version mode, then goes back to
  // WAL mode so that sqlite3 reads the file.
  bool mvcc = false;
};

// Runs the statements here and in sqlite3 on two files made by the same
// setup and compares what they did.
inline void check_against_sqlite(const Script& s) {
  SCOPED_TRACE(s.name);
  SchemaDb ours(s.setup, false);
  {
    auto d = s.io ? Database::open_file_with_flags(s.io, ours.path, OpenFlags::Create(), s.options, std::nullopt)
                  : db_test::open_path(ours.path, OpenFlags::Create(), s.options);
    ASSERT_TRUE(d) << d.error().to_string();
    ours.db = *d;
    ours.conn = *ours.db->connect();
  }
  ASSERT_TRUE(ours.conn);
  if (s.mvcc) {
    auto r = statement::execute(ours.conn, "PRAGMA journal_mode = 'mvcc'");
    ASSERT_TRUE(r) << r.error().to_string();
  }
  std::vector<std::string> mine;
  for (const auto& stmt : s.statements) {
    auto r = statement::execute(ours.conn, stmt);
    mine.push_back(r ? std::string() : r.error().to_string());
  }
  if (s.mvcc) {
    // The way back to WAL mode checkpoints every commit into the file.
    auto r = statement::execute(ours.conn, "PRAGMA journal_mode = wal");
    ASSERT_TRUE(r) << r.error().to_string();
  }
  ours.close();
  // The mode's own metadata table is no part of what is compared.
  if (s.mvcc) (void)ours.sqlite("DROP TABLE IF EXISTS __quarn_internal_mvcc_meta;");
  SchemaDb ref(s.setup, false);
  const auto theirs = sqlite_errors(ref.path, s.statements);
  for (size_t i = 0; i < s.statements.size(); ++i) {
    EXPECT_EQ(error_kind(mine[i]), error_kind(theirs[i]))
        << s.statements[i] << "\n ours: " << mine[i] << "\n sqlite3: " << theirs[i];
  }
  if (!s.after.empty()) {
    EXPECT_EQ(ours.sqlite(s.after), ref.sqlite(s.after));
  }
  std::vector<std::string> tables = s.tables;
  EXPECT_EQ(dump(ours, tables), dump(ref, tables));
  if (ours.sqlite("SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_sequence';") == "1") {
    EXPECT_EQ(ours.sqlite("SELECT * FROM sqlite_sequence ORDER BY name;"),
              ref.sqlite("SELECT * FROM sqlite_sequence ORDER BY name;"));
  }
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// The same script with ours in WAL mode and in the multi-version mode.
inline void check_against_sqlite_in_both_modes(Script s) {
  check_against_sqlite(s);
  SCOPED_TRACE("multi-version mode");
  struct Opener {
    quarn_core::mvcc::MvStoreOpener previous =
        quarn_core::mvcc::install_mv_store_opener(&quarn_core::open_bootstrapping_mv_store);
    ~Opener() { (void)quarn_core::mvcc::install_mv_store_opener(previous); }
  } opener;
  s.mvcc = true;
  check_against_sqlite(s);
}

}  // namespace quarn_test
