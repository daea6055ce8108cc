/*
 * Creates temporary files and directories that are deleted with the object owning them. Each
 * on-disk file gets a private directory, so a fixed file name cannot collide, and
 * TempFile::cleanup removes that directory as a whole. DeferredFile puts this off: it keeps the
 * content in a MemoryFile until a write or truncate would pass the limit, then make_room copies it
 * to a TempFile and later calls go there.
 */
#include "quarn_core/io/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quarn_core/io/buffer.h"

#include "quarn_core/io/memory_io.h"

namespace quarn_core::io {

namespace {

std::string system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace

bool is_valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes, with 9 marking an impossible lead byte. C3 A9 gives n
    // = 1 and cp = 3 from the lead, then (3 << 6) | 0x29 = 0xE9. Leads C0 and C1 could only encode
    // ASCII in two bytes and are refused.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    if (n == 9 || (n == 1 && c < 0xC2)) return false;
    if (n > 0 && i + n >= s.size()) return false;  // truncated sequence
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses what the bit patterns alone let through: overlong forms, surrogates (ED A0 80
    // decodes to 0xD800) and values above 0x10FFFF.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {

// mkdtemp under `parent`: ".tmp" and six random characters.
Result<std::string> make_private_dir(std::string parent) {
  // An empty parent gets no slash, which would otherwise turn the relative path into one under the
  // root.
  if (!parent.empty() && parent.back() != '/') parent.push_back('/');
  parent += ".tmpXXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(parent.begin(), parent.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Err(TolveError::completion(CompletionError::io_error(errno, "tempdir")));
  return std::string(buf.data());
}

void remove_dir(const std::string& dir) {
  std::error_code ec;
  // The error_code overload reports a failed delete in ec, which is dropped: destructors come
  // through here and have nowhere to return it.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

Result<TempFile> TempFile::with_temp_store(const IORef& io, uint8_t temp_store) {
  if (temp_store == 2) {
    // A back end of its own for each call keeps files of the same name apart. The empty directory
    // string tells cleanup that nothing on disk needs deleting.
    auto mem = std::make_shared<MemoryIO>();
    FileRef f = QTRY(mem->open_file(kTempFileName, OpenFlags::Create(), false));
    return TempFile(std::move(f), std::string());
  }
  return new_(io);
}

Result<TempFile> TempFile::new_(const IORef& io) {
  std::string dir = QTRY(make_private_dir(system_temp_dir()));
  std::string path = dir + "/" + kTempFileName;
  if (!is_valid_utf8(path)) {
    // No TempFile owns the directory yet, so each failure from here on has to remove it by hand.
    remove_dir(dir);
    return Err(TolveError::internal("temp file path is not valid UTF-8"));
  }
  auto f = io->open_file(path, OpenFlags::Create(), false);
  if (!f) {
    remove_dir(dir);
    return Err(std::move(f).error());
  }
  return TempFile(std::move(*f), dir);
}

namespace {

// A temporary file that lives in memory until it would pass its limit, then
// copies itself to a fresh file on disk and forwards everything there.
class DeferredFile final : public File {
 public:
  DeferredFile(IORef io, uint64_t limit)
      : io_(std::move(io)), limit_(limit), memory_(std::make_shared<MemoryFile>(kTempFileName)) {}

  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<Completion> pread(uint64_t pos, Completion c) override { return current()->pread(pos, std::move(c)); }
  Result<Completion> pwrite(uint64_t pos, BufferRef buffer, Completion c) override {
    QTRY_VOID(make_room(pos + (buffer ? buffer->len() : 0)));
    return current()->pwrite(pos, std::move(buffer), std::move(c));
  }
  Result<Completion> pwritev(uint64_t pos, std::vector<BufferRef> buffers, Completion c) override {
    uint64_t end = pos;
    for (const auto& b : buffers) end += b ? b->len() : 0;
    QTRY_VOID(make_room(end));
    return current()->pwritev(pos, std::move(buffers), std::move(c));
  }
  Result<Completion> sync(Completion c, FileSyncType t) override { return current()->sync(std::move(c), t); }
  Result<uint64_t> size() const override { return current()->size(); }
  Result<Completion> truncate(uint64_t len, Completion c) override {
    QTRY_VOID(make_room(len));
    return current()->truncate(len, std::move(c));
  }
  bool has_hole(size_t pos, size_t len) const override { return current()->has_hole(pos, len); }
  void punch_hole(size_t pos, size_t len) override { current()->punch_hole(pos, len); }

 private:
  // Returns a counted reference, so the file stays alive for a call in progress even if make_room
  // resets memory_ once the lock is released.
  FileRef current() const {
    std::lock_guard g(mu_);
    return disk_ ? disk_->file() : FileRef(memory_);
  }

  // Moves the content to disk before the file grows past the limit.
  Result<void> make_room(uint64_t end) {
    std::lock_guard g(mu_);
    // The move happens once and is never undone, even if the file shrinks later. With a limit of
    // 100, a write ending at 100 stays in memory and one ending at 101 moves the file.
    if (disk_ || end <= limit_) return {};
    TempFile disk = QTRY(TempFile::new_(io_));
    const uint64_t size = QTRY(memory_->size());
    constexpr uint64_t kChunk = uint64_t{1} << 16;
    for (uint64_t pos = 0; pos < size; pos += kChunk) {
      const size_t n = static_cast<size_t>(std::min(kChunk, size - pos));
      // Skips a chunk only when none of its pages is stored; one with some stored pages is copied
      // whole, its gaps as zeros.
      if (memory_->has_hole(pos, n)) continue;
      BufferRef buf = make_buffer(Buffer::new_(std::vector<uint8_t>(n)));
      QTRY(memory_->pread(pos, Completion::new_read(buf, [](ReadOutcome) -> std::optional<CompletionError> {
        return std::nullopt;
      })));
      Completion w = QTRY(disk.file()->pwrite(pos, buf, Completion::new_write([](WriteOutcome) {})));
      QTRY_VOID(io_->wait_for_completion(w));
      if (auto e = w.get_error()) return Err(TolveError::completion(*e));
    }
    if (size) {
      // The copy leaves holes unwritten: the size must still be the memory file's.
      Completion t = QTRY(disk.file()->truncate(size, Completion::new_trunc([](WriteOutcome) {})));
      QTRY_VOID(io_->wait_for_completion(t));
      if (auto e = t.get_error()) return Err(TolveError::completion(*e));
    }
    // Switches over only after the whole copy has succeeded. On an earlier return the local disk
    // file deletes itself and memory_ still holds everything.
    disk_.emplace(std::move(disk));
    memory_.reset();
    return {};
  }

  IORef io_;
  const uint64_t limit_;
  mutable std::mutex mu_;
  std::shared_ptr<MemoryFile> memory_;
  std::optional<TempFile> disk_;
};

}  // namespace

// The outer TempFile has no directory; the one on disk, if it comes to that, belongs to the
// TempFile inside DeferredFile and goes when that object is destroyed.
TempFile TempFile::deferred(const IORef& io, uint64_t memory_limit) {
  return TempFile(std::make_shared<DeferredFile>(io, memory_limit), std::string());
}

void TempFile::cleanup() {
  if (!temp_dir_.empty()) remove_dir(temp_dir_);
  temp_dir_.clear();
  file_.reset();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    cleanup();
    file_ = std::move(o.file_);
    temp_dir_ = std::move(o.temp_dir_);
    // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise the
    // destructor of o could delete the directory that now belongs here.
    o.temp_dir_.clear();
  }
  return *this;
}

TempFile::~TempFile() { cleanup(); }

Result<TempDir> TempDir::create() {
  // A variable that is set wins even when empty. TempFile::new_ does not consult these two and
  // goes straight to system_temp_dir.
  const char* dir = std::getenv("QUARN_TMPDIR");
  if (!dir) dir = std::getenv("SQLITE_TMPDIR");
  return TempDir(QTRY(make_private_dir(dir ? std::string(dir) : system_temp_dir())));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) remove_dir(path_);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_dir(path_);
}

}  // namespace quarn_core::io
