#pragma once
// A directory held in memory, for tests, benchmarks and indexes that need no
// storage. Copies share nothing; one instance is used from one thread.
// Writers and locks keep the files alive, so they may outlive the directory.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "quarn_fts/directory.h"

namespace quarn_fts {

class RamDirectory final : public Directory {
 public:
  RamDirectory() : state_(std::make_shared<State>()) {}

  Result<std::shared_ptr<FileHandle>> open_read(const std::string& path) override;
  Status delete_file(const std::string& path) override;
  bool exists(const std::string& path) override;
  Result<WritePtr> open_write(const std::string& path) override;
  Result<Bytes> atomic_read(const std::string& path) override;
  Status atomic_write(const std::string& path, std::span<const uint8_t> bytes) override;
  Status sync_directory() override { return {}; }
  // A second holder of the same lock gets kind LockBusy.
  Result<DirectoryLock> acquire_lock(const std::string& path) override;

  // What the directory holds, for tests and size reports.
  std::vector<std::string> list() const;
  uint64_t total_bytes() const;
  // Replaces a file's bytes directly (tests that damage files).
  void put(const std::string& path, std::vector<uint8_t> bytes);

  struct State {
    std::map<std::string, Bytes> files;
    std::set<std::string> locks;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn_fts
