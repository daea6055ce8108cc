#pragma once
// A sqllogictest script read into records.
//
// The format: records separated by blank lines; `#` lines between records
// are comments. A record may open with condition lines (`skipif <db>`,
// `onlyif <db>`, anything after the name ignored) and is one of
//   statement ok | statement error      then the SQL
//   query <types> <sort> [<label>]      then the SQL, `----`, the results
//   hash-threshold <n>
//   halt
// Results are one value per line, or the single line
// "<n> values hashing to <md5>". CRLF line ends read as LF.
//
// The reader never fails as a whole: a record it cannot read becomes a
// record of kind `Invalid` with the reason, so the run reports it at its line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slt {

enum class RecordKind : uint8_t { Statement, Query, HashThreshold, Halt, Invalid };
enum class SortMode : uint8_t { NoSort, RowSort, ValueSort };

struct Condition {
  bool only = false;  // onlyif; else skipif
  std::string db;
};

struct HashedResult {
  uint64_t count = 0;
  std::string md5;  // lower-case hex
};

struct Record {
  RecordKind kind = RecordKind::Invalid;
  int line = 0;  // of the statement/query/halt line, 1-based
  std::vector<Condition> conditions;
  std::string sql;
  // statement
  bool expect_error = false;
  // query
  std::string types;  // one of I, R, T per column
  SortMode sort = SortMode::NoSort;
  std::string label;
  bool has_results = false;  // a `----` line was present
  std::vector<std::string> expected;
  std::optional<HashedResult> expected_hash;
  // hash-threshold
  uint64_t threshold = 0;
  // Invalid: why
  std::string error;

  // Whether the conditions let this record run on the database `db`.
  bool applies_to(std::string_view db) const;
};

struct Script {
  std::vector<Record> records;
};

Script parse_script(std::string_view text);

// Reads a file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace slt
