#pragma once
// Runs scripts on a back end and checks every record against its recorded
// result, or runs them on two back ends and reports where they part.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/sqllogictest/runner/backend.h"
#include "tests/sqllogictest/runner/known_failures.h"
#include "tests/sqllogictest/runner/script.h"

namespace slt {

struct Failure {
  int line = 0;
  std::string sql;
  std::string message;  // first line: the reason; further lines: the values
  bool known = false;   // on the known-failures list
};

struct FileReport {
  std::string name;
  size_t passed = 0;
  size_t failed = 0;  // known failures included
  size_t skipped = 0;
  std::vector<Failure> failures;
  // Listed records that passed, and listed lines that are no record.
  std::vector<std::string> list_errors;
  double seconds = 0;
  double query_seconds = 0;  // of `seconds`, in query records
  // Records that took at least QueryLimits::report_slow: line, seconds.
  std::vector<std::pair<int, double>> slow;

  size_t known() const;
  // Nothing failed that the list does not name, and the list is exact.
  bool ok() const;
};

// Time bounds for query records: `query` for every query, `listed_slow` for
// the ones the known-failures list gives as interrupted, so a corpus whose
// joins run for hours without an optimizer still finishes in minutes, and a
// listed one that turns fast comes off the list. Zero means no bound.
struct QueryLimits {
  std::chrono::milliseconds query{0};
  std::chrono::milliseconds listed_slow{0};
  // Records that take at least this long are named in the report; zero names none.
  std::chrono::milliseconds report_slow{0};
};

// The reason a query over its time bound fails with begins so (after the
// runner's own "query failed: ").
inline constexpr std::string_view kInterrupted = "interrupted: over the query time limit";

// Runs `script` on `db`, freshly opened at `db_path`, against the recorded
// results. `known` (may be null) lists the records expected to fail, under
// the file name `name`.
FileReport run_script(const Script& script, const std::string& name, Backend& db, const std::string& db_path,
                      const KnownFailures* known, const QueryLimits& limits = {});

// Runs `script` on both back ends, each on a fresh file, comparing their
// outcomes value by value instead of the recorded results. Stops at the
// first difference unless `keep_going`.
FileReport compare_script(const Script& script, const std::string& name, Backend& a, const std::string& a_path,
                          Backend& b, const std::string& b_path, bool keep_going);

// A plain SQL script as records: each statement one query record without
// recorded results, sorted by rows unless it orders them itself.
Script script_from_sql(std::string_view text);

// The per-file line: "<name>: N passed, N failed, N skipped".
std::string summary_line(const FileReport& r);
// A failure as printed: location, reason, SQL.
std::string describe(const std::string& name, const Failure& f);

// Removes a database file and the files beside it.
void remove_database_files(const std::string& path);

}  // namespace slt
