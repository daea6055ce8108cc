#pragma once
// Runs the sqlite3 command as a black-box oracle: SQL in, output lines out.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace quarn_test {

inline bool have_sqlite3() { return std::string(QUARN_SQLITE3).size() > 0; }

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
