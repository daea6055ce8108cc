#pragma once
// TempFile: a spill file of the sorter, hash join and ephemeral tables,
// either in a fresh temporary directory or in a private in-memory back end.
// Dropping it removes the directory with the file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarn_core/io/io.h"

namespace quarn_core::io {

inline constexpr const char* kTempFileName = "quarndb_temp_file";

// A fresh private directory named ".tmp" and six random characters, inside
// QUARN_TMPDIR, else SQLITE_TMPDIR, else the system's temporary directory;
// it goes with its content when dropped.
class TempDir {
 public:
  static Result<TempDir> create();
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(const std::string& s);

class TempFile {
 public:
  // temp_store 2 keeps the file in memory; 0 and 1 on disk.
  static Result<TempFile> with_temp_store(const IORef& io, uint8_t temp_store);
  // On disk, whatever the setting.
  static Result<TempFile> new_(const IORef& io);
  // In memory until it would grow past `memory_limit` bytes, then moved to a
  // file made on disk at that moment: small temporary tables never touch the
  // file system. A failure to make or fill the disk file fails that write.
  static TempFile deferred(const IORef& io, uint64_t memory_limit);

  TempFile(TempFile&& o) noexcept : file_(std::move(o.file_)), temp_dir_(std::move(o.temp_dir_)) {
    o.temp_dir_.clear();
  }
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  const FileRef& file() const { return file_; }
  // The directory holding the file; none for an in-memory file.
  std::optional<std::string> temp_dir() const {
    return temp_dir_.empty() ? std::nullopt : std::optional<std::string>(temp_dir_);
  }

 private:
  TempFile(FileRef f, std::string dir) : file_(std::move(f)), temp_dir_(std::move(dir)) {}
  void cleanup();
  FileRef file_;
  std::string temp_dir_;  // empty for an in-memory file
};

}  // namespace quarn_core::io
