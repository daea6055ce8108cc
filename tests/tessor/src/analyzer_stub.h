#pragma once
// The scripted analyzer command (tests/tessor/programs/analyzer_stub.sh)
// over a fresh directory: what each operation answers, how it exits or
// stalls, and the requests it was sent.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include "tests/test_paths.h"

namespace tessor::stub {

class AnalyzerStub {
 public:
  AnalyzerStub() {
    std::string pattern = (std::filesystem::temp_directory_path() / "analyzer_stub_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~AnalyzerStub() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AnalyzerStub(const AnalyzerStub&) = delete;
  AnalyzerStub& operator=(const AnalyzerStub&) = delete;

  static std::string program() { return std::string(QUARN_SOURCE_DIR) + "/tests/tessor/programs/analyzer_stub.sh"; }
  std::string command() const { return program() + " " + dir_; }
  const std::string& dir() const { return dir_; }

  // op is "probe" or "analyze"; what is "reply", "exit", "sleep" or "noread".
  void set(const std::string& op, const std::string& what, const std::string& text) const {
    std::ofstream(dir_ + "/" + op + "." + what, std::ios::binary) << text;
  }
  // The last request of op, byte for byte; none when there was none.
  std::optional<std::string> request(const std::string& op) const {
    std::ifstream in(dir_ + "/" + op + ".request", std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A copy of the program under another file name in the directory.
  std::string copy_as(const std::string& name) const {
    const std::string path = dir_ + "/" + name;
    std::filesystem::copy_file(program(), path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

 private:
  std::string dir_;
};

}  // namespace tessor::stub
