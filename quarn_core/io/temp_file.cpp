#include "quarn_core/io/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    if (n == 9 || (n == 1 && c < 0xC2)) return false;
    if (n > 0 && i + n >= s.size()) return false;  // truncated sequence
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {

// mkdtemp under `parent`: ".tmp" and six random characters.
Result<std::string> make_private_dir(std::string parent) {
  if (!parent.empty() && parent.back() != '/') parent.push_back('/');
  parent += ".tmpXXXXXX";
  std::vector<char> buf(parent.begin(), parent.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Err(TolveError::completion(CompletionError::io_error(errno, "tempdir")));
  return std::string(buf.data());
}

void remove_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

Result<TempFile> TempFile::with_temp_store(const IORef& io, uint8_t temp_store) {
  if (temp_store == 2) {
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
    o.temp_dir_.clear();
  }
  return *this;
}

TempFile::~TempFile() { cleanup(); }

Result<TempDir> TempDir::create() {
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
