/*
 * Writes and parses bundle records, and moves whole files between disk and memory.
 * append_bundle_record lays the fields down in the order in which BundleReader::next takes them
 * apart by fixed offsets, so the two must change together, along with kBundleRecordHead. The
 * reader holds one position, past the magic once open has checked it, and hands out blobs that
 * point into the caller's bytes, which must outlive them.
 */
#include "orrindb-store/src/bundle_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace orrindb_store {

namespace {

using orrindb_core::Hash;

template <class T>
T load_le(std::span<const uint8_t> at) {
  uint64_t v = 0;
  // From the highest byte down, so that the bytes 2C 01 00 00 read as 0x012C, which is 300; the
  // span must hold at least sizeof(T) bytes.
  for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | at[i];
  return static_cast<T>(v);
}

template <class T>
void store_le(std::vector<uint8_t>& out, T value) {
  auto v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i, v >>= 8) out.push_back(static_cast<uint8_t>(v));
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) (void)::close(fd);
  }
  std::error_code close() {
    // Gives up the number before closing it: the destructor then finds -1 and does not close it a
    // second time, even when this close fails.
    const int f = std::exchange(fd, -1);
    return ::close(f) == 0 ? std::error_code() : last_os_error();
  }
};

}  // namespace

void append_bundle_record(std::vector<uint8_t>& out, uint8_t op, int64_t hlc, const Hash& hash,
                          std::span<const uint8_t> blob) {
  out.push_back(op);
  store_le(out, hlc);
  out.insert(out.end(), hash.bytes().begin(), hash.bytes().end());
  // The cast keeps only the low 32 bits of the size, so a caller has to refuse longer blobs first,
  // as bundle_since does.
  store_le(out, static_cast<uint32_t>(blob.size()));
  out.insert(out.end(), blob.begin(), blob.end());
}

Result<BundleReader> BundleReader::open(std::span<const uint8_t> bytes) {
  if (bytes.size() < kBundleMagic.size() || !std::equal(kBundleMagic.begin(), kBundleMagic.end(), bytes.begin()))
    return orrindb_core::format_error("not a MGB1 bundle");
  return BundleReader(bytes);
}

Result<std::optional<BundleRecord>> BundleReader::next() {
  if (pos_ >= bytes_.size()) return std::optional<BundleRecord>();
  const auto rest = bytes_.subspan(pos_);
  if (rest.size() < kBundleRecordHead) return orrindb_core::format_error("truncated bundle record");
  BundleRecord r;
  r.op = rest[0];
  r.hlc = load_le<int64_t>(rest.subspan(1, 8));
  std::array<uint8_t, Hash::kSize> hash;
  std::copy_n(rest.begin() + 9, Hash::kSize, hash.begin());
  r.hash = Hash(hash);
  const size_t blob_len = load_le<uint32_t>(rest.subspan(41, 4));
  // At least the 45 head bytes are left here, so the subtraction cannot wrap: with 50 bytes left,
  // a blob_len of 5 passes and 6 fails.
  if (blob_len > rest.size() - kBundleRecordHead) return orrindb_core::format_error("truncated bundle blob");
  r.blob = rest.subspan(kBundleRecordHead, blob_len);
  // Moved only once the whole record has passed, so a call after an error gives the same error
  // again.
  pos_ += kBundleRecordHead + blob_len;
  return std::optional<BundleRecord>(r);
}

std::vector<Hash> supersede_parents(const orrindb_core::DeserializedGrain& grain) {
  std::vector<Hash> out;
  auto add = [&](std::string_view text) {
    auto h = Hash::from_hex(text);
    if (h && std::find(out.begin(), out.end(), *h) == out.end()) out.push_back(*h);
  };
  if (auto d = grain.get_str("derived_from")) add(*d);
  const auto* context = grain.get("context");
  if (!context || !context->is_object()) return out;
  auto merge = context->find("merge_parents");
  if (merge == context->end() || !merge->is_array()) return out;
  for (const auto& e : *merge)
    if (const auto* s = e.get_ptr<const std::string*>()) add(*s);
  return out;
}

Result<std::vector<uint8_t>> read_whole_file(const std::string& path) {
  // Non-blocking, so that a FIFO in the file's place fails instead of
  // hanging the caller; a regular file reads as usual.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return Err(db_err(last_os_error()));
  std::vector<uint8_t> out;
  struct stat st{};
  // The size only saves regrowing the buffer; the loop below reads to the end of the file whatever
  // fstat said.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(db_err(last_os_error()));
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

Result<void> write_whole_file(const std::string& path, std::span<const uint8_t> bytes) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.fd < 0) return Err(db_err(last_os_error()));
  while (!bytes.empty()) {
    const ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(db_err(last_os_error()));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  // Closed by hand because the destructor drops the result of close, and some file systems report
  // a failed write only there.
  if (auto e = f.close()) return Err(db_err(e));
  return {};
}

}  // namespace orrindb_store
