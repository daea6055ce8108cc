/*
 * Keeps files as byte buffers in a map inside a State that writers and lock releasers share with
 * the directory. A file written through open_write enters the map at terminate or, failing that,
 * when its writer is destroyed with bytes in hand, while atomic_write and put replace an entry at
 * once. Locks are names in a set of their own, so taking one creates no file.
 */
#include "quarn_fts/ram_directory.h"

namespace quarn_fts {

namespace {

class RamFileHandle final : public FileHandle {
 public:
  explicit RamFileHandle(Bytes data) : data_(std::move(data)) {}
  uint64_t len() const override { return data_.size(); }
  Result<Bytes> read_bytes(uint64_t start, uint64_t end) const override {
    // The second test refuses a reversed range, whose unsigned end - start would wrap to a huge
    // length. An empty range at the end, 5 to 5 of a 5-byte file, passes.
    if (end > data_.size() || start > end) return fail({FtsErrorKind::Io, "range exceeds file length"});
    return data_.slice(start, end - start);
  }

 private:
  Bytes data_;
};

// Collects the file and enters it at terminate; a writer dropped holding
// bytes it never terminated enters them the same way, an empty one leaves
// nothing (the lock protocol opens lock files and never writes them).
class RamWriter final : public TerminatingWrite {
 public:
  RamWriter(std::string path, std::shared_ptr<RamDirectory::State> state)
      : path_(std::move(path)), state_(std::move(state)) {}
  ~RamWriter() override {
    // After terminate done_ is set, so bytes written later are dropped here and do not replace the
    // finished file.
    if (!done_ && !buffer_.empty()) hand_over();
  }
  Status write(std::span<const uint8_t> bytes) override {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status flush() override { return {}; }
  Status terminate() override {
    hand_over();
    return {};
  }

 private:
  void hand_over() {
    done_ = true;
    state_->files[path_] = Bytes(std::move(buffer_));
    // A moved-from vector has no specified content; clearing it makes it surely empty.
    buffer_.clear();
  }
  std::string path_;
  std::shared_ptr<RamDirectory::State> state_;
  std::vector<uint8_t> buffer_;
  bool done_ = false;
};

}  // namespace

Result<std::shared_ptr<FileHandle>> RamDirectory::open_read(const std::string& path) {
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return fail(FtsError::not_found(path));
  return std::make_shared<RamFileHandle>(it->second);
}

Status RamDirectory::delete_file(const std::string& path) {
  state_->files.erase(path);
  return {};
}

bool RamDirectory::exists(const std::string& path) { return state_->files.contains(path); }

Result<WritePtr> RamDirectory::open_write(const std::string& path) {
  // The old file goes as soon as writing starts, so until the writer hands over its bytes the path
  // reads as not found.
  state_->files.erase(path);
  return WritePtr(std::make_unique<RamWriter>(path, state_));
}

Result<Bytes> RamDirectory::atomic_read(const std::string& path) {
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return fail(FtsError::not_found(path));
  return it->second;
}

Status RamDirectory::atomic_write(const std::string& path, std::span<const uint8_t> bytes) {
  state_->files[path] = Bytes::copy_of(bytes);
  return {};
}

Result<DirectoryLock> RamDirectory::acquire_lock(const std::string& path) {
  // insert reports false when the name is already in the set, which means the lock is held.
  if (!state_->locks.insert(path).second) return fail({FtsErrorKind::LockBusy, "lock busy: " + path});
  return DirectoryLock([state = state_, path] { state->locks.erase(path); });
}

std::vector<std::string> RamDirectory::list() const {
  std::vector<std::string> out;
  for (const auto& [p, _] : state_->files) out.push_back(p);
  return out;
}

uint64_t RamDirectory::total_bytes() const {
  uint64_t n = 0;
  for (const auto& [_, b] : state_->files) n += b.size();
  return n;
}

void RamDirectory::put(const std::string& path, std::vector<uint8_t> bytes) {
  state_->files[path] = Bytes(std::move(bytes));
}

}  // namespace quarn_fts
