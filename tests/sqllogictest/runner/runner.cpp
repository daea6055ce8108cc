/*
 * Plays a parsed script record by record, either on one back end against the recorded results or
 * on two against each other. For each record the two loops settle conditions and control records
 * first. run_record then executes the SQL and returns its values already rendered and sorted. The
 * verdict goes to a FileRun, which keeps the counts, the failures and the check against the
 * known-failures list. Databases are opened on emptied paths and closed before their files are
 * deleted, because a record depends on the tables the earlier ones built.
 */
#include "tests/sqllogictest/runner/runner.h"

#include <chrono>
#include <filesystem>
#include <map>

#include "tests/sqllogictest/runner/sqlite_backend.h"
#include "tests/sqllogictest/runner/values.h"

namespace slt {
namespace {

using Clock = std::chrono::steady_clock;

std::string quoted(const std::string& v) { return "\"" + v + "\""; }

// Where two value lists first differ, in words; `a` and `b` name the lists.
std::string first_difference(const std::vector<std::string>& va, const std::vector<std::string>& vb, size_t columns,
                             const std::string& a = "expected", const std::string& b = "got") {
  // The scan stops at the first unequal pair or at the end of the shorter list, so k may equal
  // either size; that side then prints as "nothing". With 3 columns and k = 4 the report says
  // value 5, row 2, column 2.
  size_t k = 0;
  while (k < va.size() && k < vb.size() && va[k] == vb[k]) ++k;
  // A result without columns would otherwise divide by zero below.
  const size_t width = columns ? columns : 1;
  std::string out = a + " " + std::to_string(va.size()) + " values, " + b + " " + std::to_string(vb.size()) +
                    "; first difference at value " + std::to_string(k + 1) + " (row " + std::to_string(k / width + 1) +
                    ", column " + std::to_string(k % width + 1) + "): " + a + " ";
  out += k < va.size() ? quoted(va[k]) : "nothing";
  out += ", " + b + " ";
  out += k < vb.size() ? quoted(vb[k]) : "nothing";
  return out;
}

// What one back end made of one record.
struct Outcome {
  RunOutcome run;
  std::vector<std::string> values;
};

// Rows are rendered while the statement is being stepped, since a Row shows just the current one.
// With `exact` the text follows the stored type of the value, for comparing two back ends; without
// it the text follows the column letters of the script, as recorded results do.
Outcome run_record(Backend& db, const Record& r, bool exact) {
  Outcome o;
  // Rows of a statement record are dropped; only its success or failure counts.
  const bool keep = r.kind == RecordKind::Query;
  auto collect = [&](const Row& row) {
    if (!keep) return;
    // A row may be wider than the declared types. The extra columns are rendered as 'T' rather
    // than read past the end of the string, and run_script reports the wrong column count
    // afterwards.
    for (size_t c = 0; c < row.size(); ++c)
      o.values.push_back(exact ? format_exact(row, c) : format_value(row, c, c < r.types.size() ? r.types[c] : 'T'));
  };
  o.run = keep ? db.run_query(r.sql, collect) : db.run(r.sql, collect);
  // Rows read before a failure in stepping are sorted too, because both callers still compare
  // them. After a failed prepare the outcome is left as it is.
  if ((o.run.ok || o.run.while_stepping) && keep) sort_values(o.values, o.run.columns, r.sort);
  return o;
}

// Collects the verdicts of one script. The list is looked up by file name and line, so `name` has
// to be spelled as in the list. `known` is kept as a pointer and must outlive the object; null
// means no failure is marked known.
class FileRun {
 public:
  FileRun(const std::string& name, const KnownFailures* known) : known_(known) { report_.name = name; }

  void pass(const Record& r) {
    ++report_.passed;
    if (!known_) return;
    const std::string* reason = known_->find(report_.name, r.line);
    // A record listed as too slow may finish on a quiet machine: whether it
    // does is timing, not a change of the engine, so only the rewrite of the
    // list takes it off.
    if (reason && reason->find(kInterrupted) == std::string::npos)
      report_.list_errors.push_back(report_.name + ":" + std::to_string(r.line) +
                                    " passes but is on the known-failures list (" + *reason + ")");
  }

  // A listed failure still counts in `failed`; the `known` mark is what lets FileReport::ok()
  // forgive it.
  void fail(const Record& r, std::string message) {
    ++report_.failed;
    const bool known = known_ && known_->find(report_.name, r.line);
    report_.failures.push_back({r.line, r.sql, std::move(message), known});
  }

  void skip() { ++report_.skipped; }

  // Listed lines of this file that name no record run or skipped here.
  void check_list(const std::vector<int>& record_lines) {
    // The binary search below needs ascending lines. run_script gathers them in script order,
    // which is ascending for a parsed file.
    const auto* listed = known_ ? known_->of_file(report_.name) : nullptr;
    if (!listed) return;
    for (const auto& [line, reason] : *listed)
      if (!std::binary_search(record_lines.begin(), record_lines.end(), line))
        report_.list_errors.push_back(report_.name + ":" + std::to_string(line) +
                                      " is on the known-failures list but is no record run here");
  }

  FileReport& report() { return report_; }

 private:
  const KnownFailures* known_;
  FileReport report_;
};

// Returns an empty string on success. Old files go first, so that tables left by an earlier run
// cannot make a CREATE fail or add rows.
std::string open_fresh(Backend& db, const std::string& path) {
  remove_database_files(path);
  auto err = db.open(path);
  return err ? "cannot open " + path + " on " + std::string(db.label()) + ": " + *err : std::string();
}

}  // namespace

// Adds up the bools, so 3 failures of which 2 are listed give 2.
size_t FileReport::known() const {
  size_t n = 0;
  for (const auto& f : failures) n += f.known;
  return n;
}

// With 3 failures and 2 of them known this is false. It is also false when nothing failed but the
// list names a record that now passes.
bool FileReport::ok() const { return known() == failures.size() && list_errors.empty(); }

FileReport run_script(const Script& script, const std::string& name, Backend& db, const std::string& db_path,
                      const KnownFailures* known, const QueryLimits& limits) {
  const auto start = Clock::now();
  FileRun run(name, known);
  const std::string open_error = open_fresh(db, db_path);
  std::vector<int> record_lines;
  // Zero stands for no threshold, until a hash-threshold record sets one for the records after it.
  uint64_t threshold = 0;
  std::map<std::string, std::pair<std::string, int>> labels;  // label -> md5, line
  for (const Record& r : script.records) {
    // Noted before the conditions are looked at, so a listed record that is skipped on this
    // database is not reported as missing. Records behind a halt are not reached, and listed lines
    // there are reported.
    if (r.kind == RecordKind::Statement || r.kind == RecordKind::Query || r.kind == RecordKind::Invalid)
      record_lines.push_back(r.line);
    // Conditions bind control records as well: a halt or hash-threshold meant for another database
    // has no effect here, and is not counted as skipped since it tests nothing.
    if (!r.applies_to(db.db_name())) {
      if (r.kind != RecordKind::HashThreshold && r.kind != RecordKind::Halt) run.skip();
      continue;
    }
    if (r.kind == RecordKind::Halt) break;
    if (r.kind == RecordKind::HashThreshold) {
      threshold = r.threshold;
      continue;
    }
    if (r.kind == RecordKind::Invalid) {
      run.fail(r, "unreadable record: " + r.error);
      continue;
    }
    // When the database did not open, each remaining record that applies fails with that same
    // reason, so the counts still show what was not run.
    if (!open_error.empty()) {
      run.fail(r, open_error);
      continue;
    }
    // The bound is chosen anew for each query, so the one given to a listed slow query does not
    // carry over to the next.
    if (r.kind == RecordKind::Query) {
      const std::string* reason = known ? known->find(name, r.line) : nullptr;
      const bool slow = reason && reason->find(kInterrupted) != std::string::npos;
      db.set_query_limit(slow ? limits.listed_slow : limits.query);
    }
    const auto record_start = Clock::now();
    Outcome o = run_record(db, r, false);
    const auto took = Clock::now() - record_start;
    if (r.kind == RecordKind::Query) run.report().query_seconds += std::chrono::duration<double>(took).count();
    if (limits.report_slow.count() && took >= limits.report_slow)
      run.report().slow.emplace_back(r.line, std::chrono::duration<double>(took).count());
    if (r.kind == RecordKind::Statement) {
      // `ok` has to be the opposite of `expect_error`. The text of an expected error is not
      // compared.
      if (o.run.ok == !r.expect_error) run.pass(r);
      else if (r.expect_error) run.fail(r, "statement succeeded, but an error was expected");
      else run.fail(r, "statement failed: " + o.run.error);
      continue;
    }
    // The recorded results end where a query failed while stepping: the
    // reference runner kept the rows it had read (the corpus records a sum
    // that overflows as an empty result), so only an unprepared query fails.
    if (!o.run.ok && !o.run.while_stepping) {
      run.fail(r, "query failed: " + o.run.error);
      continue;
    }
    // Checked before the values, because a flat value list does not show where rows end: 2 rows of
    // 3 columns and 3 rows of 2 can hold the same six values.
    if (o.run.columns != r.types.size()) {
      run.fail(r, "expected " + std::to_string(r.types.size()) + " columns, got " + std::to_string(o.run.columns));
      continue;
    }
    // The count must exceed the threshold: with a threshold of 8, eight values stay below the rule
    // and nine fall under it.
    const bool hashed = threshold > 0 && o.values.size() > threshold;
    std::string md5;
    if (hashed || !r.label.empty() || r.expected_hash) md5 = md5_of_values(o.values);
    if (!r.label.empty()) {
      // The first query with a label sets the digest, and emplace leaves that entry alone when the
      // label comes again. Later ones are measured against the first, whose line goes into the
      // message. Digests are taken after sorting, so the sort mode of each query influences
      // whether they agree.
      auto [it, fresh] = labels.emplace(r.label, std::make_pair(md5, r.line));
      if (!fresh && it->second.first != md5) {
        run.fail(r, "result differs from the query with the same label " + r.label + " at line " +
                        std::to_string(it->second.second));
        continue;
      }
    }
    // Without recorded results it is enough that the query ran, gave the right number of columns
    // and agreed with its label.
    if (!r.has_results) {
      run.pass(r);
    } else if (r.expected_hash) {
      // The digest is compared as text, which works because parse_hash_line and md5_of_values both
      // give lower-case hex.
      if (o.values.size() == r.expected_hash->count && md5 == r.expected_hash->md5) run.pass(r);
      else
        run.fail(r, "expected " + std::to_string(r.expected_hash->count) + " values hashing to " +
                        r.expected_hash->md5 + ", got " + std::to_string(o.values.size()) + " values hashing to " +
                        md5);
    } else if (o.values == r.expected) {
      run.pass(r);
    } else {
      run.fail(r, first_difference(r.expected, o.values, o.run.columns));
    }
  }
  // Closed before the files are removed, so that the back end does not still hold them open.
  db.close();
  remove_database_files(db_path);
  // Has to follow the loop, when the record lines are complete.
  run.check_list(record_lines);
  run.report().seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return std::move(run.report());
}

FileReport compare_script(const Script& script, const std::string& name, Backend& a, const std::string& a_path,
                          Backend& b, const std::string& b_path, bool keep_going) {
  const auto start = Clock::now();
  // No list is passed, so each difference counts as unknown and makes ok() false.
  FileRun run(name, nullptr);
  std::string open_error = open_fresh(a, a_path);
  // The second back end is opened only if the first one was, so the message names the first that
  // failed. Closing below happens in either case.
  if (open_error.empty()) open_error = open_fresh(b, b_path);
  const std::string la(a.label()), lb(b.label());
  auto describe_outcome = [](const Outcome& o) {
    return o.run.ok ? std::to_string(o.values.size()) + " values" : "error: " + o.run.error;
  };
  for (const Record& r : script.records) {
    // A record must apply to both databases. Running it on one alone would let their contents
    // drift apart and spoil the later comparisons.
    if (!r.applies_to(a.db_name()) || !r.applies_to(b.db_name())) {
      if (r.kind != RecordKind::HashThreshold && r.kind != RecordKind::Halt) run.skip();
      continue;
    }
    if (r.kind == RecordKind::Halt) break;
    // Values are compared in full here, so the threshold has no use.
    if (r.kind == RecordKind::HashThreshold) continue;
    if (r.kind == RecordKind::Invalid) {
      run.fail(r, "unreadable record: " + r.error);
    } else if (!open_error.empty()) {
      run.fail(r, open_error);
    } else {
      Outcome oa = run_record(a, r, true);
      Outcome ob = run_record(b, r, true);
      // Agreement is what counts, not success: when both back ends fail, the error texts are not
      // compared, but the rows read before the failure are. `expect_error` plays no part either.
      if (oa.run.ok != ob.run.ok) {
        run.fail(r, la + ": " + describe_outcome(oa) + "; " + lb + ": " + describe_outcome(ob));
      } else if (oa.run.ok && oa.run.columns != ob.run.columns) {
        run.fail(r, la + ": " + std::to_string(oa.run.columns) + " columns; " + lb + ": " +
                        std::to_string(ob.run.columns) + " columns");
      } else if (oa.values != ob.values) {
        run.fail(r, first_difference(oa.values, ob.values, oa.run.columns, la, lb));
      } else {
        run.pass(r);
        // Jumps over the stop below, which only records that failed reach.
        continue;
      }
    }
    if (!keep_going) break;
  }
  a.close();
  b.close();
  remove_database_files(a_path);
  remove_database_files(b_path);
  run.report().seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return std::move(run.report());
}

// Each statement becomes a query record, even a CREATE, so that any rows it returns are kept.
// `types` stays empty, which suits compare_script, where rendering does not look at it.
Script script_from_sql(std::string_view text) {
  Script s;
  size_t line = 1, counted = 0;
  for (std::string_view stmt : split_sql_script(text)) {
    const size_t offset = size_t(stmt.data() - text.data());
    for (; counted < offset; ++counted) line += text[counted] == '\n';
    Record r;
    r.kind = RecordKind::Query;
    r.line = int(line);
    r.sql = std::string(stmt);
    std::string upper;
    // Only ASCII letters are raised, so the search below also finds a lower-case "order by".
    for (char c : stmt) upper += char(c >= 'a' && c <= 'z' ? c - 32 : c);
    r.sort = upper.find("ORDER BY") == std::string::npos ? SortMode::RowSort : SortMode::NoSort;
    s.records.push_back(std::move(r));
  }
  return s;
}

std::string summary_line(const FileReport& r) {
  std::string s = r.name + ": " + std::to_string(r.passed) + " passed, " + std::to_string(r.failed) + " failed";
  if (const size_t k = r.known()) s += " (" + std::to_string(k) + " known)";
  s += ", " + std::to_string(r.skipped) + " skipped";
  char t[32];
  std::snprintf(t, sizeof t, " in %.2f s", r.seconds);
  return s + t;
}

std::string describe(const std::string& name, const Failure& f) {
  std::string s = (f.known ? "known failure " : "FAIL ") + name + ":" + std::to_string(f.line) + ": " + f.message;
  s += "\n  SQL: ";
  // Further lines of the SQL are indented by seven blanks, the width of "  SQL: ", so they line up
  // under the first.
  for (char c : f.sql) {
    s += c;
    if (c == '\n') s += "       ";
  }
  return s;
}

// The empty suffix is the database itself. The error code overload keeps a missing file from
// throwing, and the codes are not looked at.
void remove_database_files(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal", "-qshm", "-log"}) std::filesystem::remove(path + suffix, ec);
}

}  // namespace slt
