#pragma once
// MemoryIO ("memory"): files as sparse maps of 4096-byte pages in process
// memory. Requests are carried out and reported inside the issuing call and
// never fail. Separately created back ends share nothing.
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn_core/io/io.h"

namespace quarn_core::io {

inline constexpr size_t kMemoryPageSize = 4096;

class MemoryFile : public File {
 public:
  explicit MemoryFile(std::string path) : path_(std::move(path)) {}

  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<Completion> pread(uint64_t pos, Completion c) override;
  Result<Completion> pwrite(uint64_t pos, BufferRef buffer, Completion c) override;
  Result<Completion> sync(Completion c, FileSyncType sync_type) override;
  Result<Completion> pwritev(uint64_t pos, std::vector<BufferRef> buffers, Completion c) override;
  Result<uint64_t> size() const override;
  Result<Completion> truncate(uint64_t len, Completion c) override;
  // Whether none of the 4096-byte pages touching [pos, pos+len) is stored.
  bool has_hole(size_t pos, size_t len) const override;
  // Drops the stored pages of a page-aligned range; the size stays.
  void punch_hole(size_t pos, size_t len) override;

  size_t stored_pages() const;
  const std::string& path() const { return path_; }

 private:
  using Page = std::array<uint8_t, kMemoryPageSize>;
  size_t write_at_inner(uint64_t pos, const uint8_t* data, size_t len);
  // A page for a write of `chunk` bytes at `in_page`: a spare one when there
  // is, zeroed only where the write leaves bytes a read could see. The bytes
  // after an append stay as they were: they lie past the end of the file.
  std::unique_ptr<Page> take_page(size_t in_page, size_t chunk, bool tail_past_end);
  // Stored bytes past the end of the file are not kept zero; what makes the
  // file longer without writing them (a write past the end, a truncate that
  // grows it) zeroes those in [from, to) first.
  void zero_stored(uint64_t from, uint64_t to);
  // Keeps a dropped page for the next writes, up to a small number.
  void keep_spare(std::unique_ptr<Page> page);

  std::string path_;
  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::unique_ptr<Page>> pages_;
  // A file that is filled and truncated over and over (the statement
  // sub-journal) reuses its pages instead of going to the heap each time.
  static constexpr size_t kMaxSparePages = 64;
  std::vector<std::unique_ptr<Page>> spare_;
  uint64_t size_ = 0;
};

class MemoryIO : public IO {
 public:
  MemoryIO();
  static std::shared_ptr<MemoryIO> new_() { return std::make_shared<MemoryIO>(); }

  // Every opener of a path shares the same file; ReadOnly, NoLock and
  // `direct` are ignored.
  Result<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return false; }
  Result<FileId> file_id(std::string_view path) override { return FileId::from_path_hash(path); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<MemoryFile>> files_;
};

}  // namespace quarn_core::io
