#pragma once
// What the bundle tests share: grains as encoded blobs, bundles written by
// hand (the test's own writer, so a fault in the store's shows), and a
// bundle file's records as read by a separate reader in Python.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orrindb-core/fact.h"
#include "orrindb-core/serialize.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace bundle_test {

using orrindb_core::Hash;

struct Blob {
  std::vector<uint8_t> bytes;
  Hash hash;
};

inline Blob encode(const orrindb_core::GrainRecord& g) {
  auto enc = g.serialize_dyn();
  EXPECT_TRUE(enc) << enc.error().to_string();
  return enc ? Blob{enc->blob, enc->hash} : Blob{};
}

inline orrindb_core::Fact fact(const std::string& ns, const std::string& s, const std::string& p,
                               const std::string& o, int64_t created_at) {
  orrindb_core::Fact f(s, p, o);
  f.common.namespace_ = ns;
  f.common.created_at = created_at;
  return f;
}

// A bundle built by hand: "MGB1" and records appended in order.
struct Bundle {
  std::vector<uint8_t> bytes = {'M', 'G', 'B', '1'};
  Bundle& record(uint8_t op, int64_t hlc, const Hash& hash, const std::vector<uint8_t>& blob = {},
                 std::optional<uint32_t> claimed_len = {}) {
    bytes.push_back(op);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(hlc) >> (8 * i)));
    bytes.insert(bytes.end(), hash.bytes().begin(), hash.bytes().end());
    const uint32_t len = claimed_len.value_or(static_cast<uint32_t>(blob.size()));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(len >> (8 * i)));
    bytes.insert(bytes.end(), blob.begin(), blob.end());
    return *this;
  }
  Bundle& add(int64_t hlc, const Blob& b) { return record(1, hlc, b.hash, b.bytes); }
  Bundle& supersede(int64_t hlc, const Blob& b) { return record(2, hlc, b.hash, b.bytes); }
  Bundle& forget(int64_t hlc, const Hash& h) { return record(3, hlc, h); }
  Bundle& raw(std::vector<uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  std::string write(const std::string& path) const {
    db_test::write_file(path, bytes);
    return path;
  }
};

// The records of the bundle file at `path` as a reader written apart from
// the store's sees them: "op hlc hash blob_len sha256(blob)", one line each,
// then "end" when the file ends exactly after a record.
inline std::vector<std::string> python_records(const std::string& path) {
  static constexpr const char* kReader = R"PY(
import hashlib, struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:4] == b'MGB1', 'magic'
at = 4
while at < len(data):
    op, hlc, h, n = struct.unpack_from('<Bq32sI', data, at)
    at += 45
    blob = data[at:at + n]
    assert len(blob) == n, 'short blob'
    at += n
    print(op, hlc, h.hex(), n, hashlib.sha256(blob).hexdigest() if n else '-')
print('end')
)PY";
  const std::string cmd = "python3 -c \"$BUNDLE_READER\" '" + path + "' 2>&1";
  setenv("BUNDLE_READER", kReader, 1);
  std::vector<std::string> out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    std::string all;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << all;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(all.substr(start, nl - start));
  }
  return out;
}

}  // namespace bundle_test
