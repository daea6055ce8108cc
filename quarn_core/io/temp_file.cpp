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

void remove_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

Result<TempFile> TempFile::with_temp_store(const IORef& io, uint8_t temp_store) {
  if (temp_store == 2) {
    auto mem = std::make_shared<MemoryIO>();
    FileRef f = QTRY(mem->open_file(kTempFileName, OpenFlags::Create(), false));
    return TempFile(std::move(f), std::nullopt);
  }
  return new_(io);
}

Result<TempFile> TempFile::new_(const IORef& io) {
  std::string tmpl = system_temp_dir();
  if (!tmpl.empty() && tmpl.back() != '/') tmpl.push_back('/');
  tmpl += ".tmpXXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return Err(TolveError::completion(CompletionError::io_error(errno, "tempdir")));
  std::string dir(buf.data());
  std::string path = dir + "/" + kTempFileName;
  auto f = io->open_file(path, OpenFlags::Create(), false);
  if (!f) {
    remove_dir(dir);
    return Err(std::move(f).error());
  }
  return TempFile(std::move(*f), dir);
}

void TempFile::cleanup() {
  if (temp_dir_) remove_dir(*temp_dir_);
  temp_dir_.reset();
  file_.reset();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    cleanup();
    file_ = std::move(o.file_);
    temp_dir_ = std::move(o.temp_dir_);
    o.temp_dir_.reset();
  }
  return *this;
}

TempFile::~TempFile() { cleanup(); }

}  // namespace quarn_core::io
