#pragma once
// Runs the sqlite3 command as a black-box oracle: SQL in, output lines out;
// and says whether the oracles are here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace quarn_test {

// Whether an oracle is here, for the tests that compare with it. Under CI
// (scripts/test.sh sets TESTING=true) a missing oracle fails the test that
// asked instead of letting it skip: a suite whose oracle is gone compares
// nothing and would pass all the same.
inline bool oracle_present(bool present, const char* oracle) {
  if (present) return true;
  const char* testing = std::getenv("TESTING");
  if (testing && std::string(testing) == "true")
    ADD_FAILURE() << oracle << " is missing; the tests that compare with it must not skip in CI "
                  << "(scripts/install-deps.sh installs it)";
  return false;
}

inline bool have_sqlite3() { return oracle_present(std::string(QUARN_SQLITE3).size() > 0, "the sqlite3 command"); }

inline bool have_apsw() {
  static const bool here = std::system("python3 -c 'import apsw' 2>/dev/null") == 0;
  return oracle_present(here, "APSW");
}

// Runs `sql` against `db` (":memory:" by default) and returns what it
// printed, error messages included.
inline std::string sqlite3_output(const std::string& sql, const std::string& db = ":memory:") {
  char path[] = "/tmp/quarn_oracle_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream f(path);
    f << sql;
  }
  std::string cmd = std::string(QUARN_SQLITE3) + " -batch '" + db + "' < " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

// The same, as lines.
inline std::vector<std::string> sqlite3_lines(const std::string& sql, const std::string& db = ":memory:") {
  const std::string out = sqlite3_output(sql, db);
  std::vector<std::string> lines;
  std::string cur;
  for (char c : out) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace quarn_test
