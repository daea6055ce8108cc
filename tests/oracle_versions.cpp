// Every test executable links this file: when a test fails, the versions of
// the oracles the suite compares with are printed beside the failure, so that
// a difference caused by an oracle that moved is recognised as such.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string first_line_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    if (fgets(buf, sizeof buf, p)) out = buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? "not found" : out;
}

const std::string& oracle_versions() {
  static const std::string text = [] {
    std::string sqlite3 = std::string(QUARN_SQLITE3).empty()
                              ? std::string("not found")
                              : first_line_of(std::string(QUARN_SQLITE3) + " --version 2>/dev/null | cut -d' ' -f1");
    std::string apsw = first_line_of(
        "python3 -c 'import apsw; print(apsw.apswversion(), \"(SQLite\", apsw.sqlite_lib_version() + \")\")' "
        "2>/dev/null");
    return "oracles: sqlite3 " + sqlite3 + ", apsw " + apsw;
  }();
  return text;
}

class OracleVersionListener : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Failed()) std::printf("[  ORACLE  ] %s\n", oracle_versions().c_str());
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new OracleVersionListener);
  return true;
}();

}  // namespace
