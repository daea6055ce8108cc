#pragma once
// A scratch directory of one test, removed with it: in memory-backed /dev/shm
// where the system has it, so that tests making thousands of syncs stay
// cheap. `dir / "name"` is the path of a file in it.
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quarn_test {

class TempDir {
 public:
  TempDir() {
    static int n = 0;
    namespace fs = std::filesystem;
    const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = root / ("quarn_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& s) const { return (path_ / s).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quarn_test
