#pragma once
// MessagePack in its smallest forms, appended to a byte vector. Content
// addresses depend on these exact bytes: every value has one encoding, floats
// are always 64-bit (0xcb), lengths and numbers big-endian.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orrindb_core {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::vector<uint8_t>& out) : out_(out) {}

  void nil() { out_.push_back(0xc0); }
  void boolean(bool b) { out_.push_back(b ? 0xc3 : 0xc2); }
  void uint(uint64_t v);
  // Non-negative values take the unsigned forms.
  void sint(int64_t v);
  void f64(double v);
  void str(std::string_view utf8) {
    str_header(utf8.size());
    raw(utf8);
  }
  void bin(std::span<const uint8_t> bytes);
  void str_header(size_t len);
  void array_header(size_t n);
  void map_header(size_t n);
  void raw(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  static size_t str_header_size(size_t len) { return len < 32 ? 1 : len < 256 ? 2 : len < 65536 ? 3 : 5; }
  static size_t map_header_size(size_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }

  // The same forms written into a buffer the caller sized; returns the end.
  static uint8_t* put_str_header(uint8_t* p, size_t len);
  static uint8_t* put_map_header(uint8_t* p, size_t n);

  std::vector<uint8_t>& out() { return out_; }

 private:
  void be(uint8_t marker, uint64_t v, int bytes);

  std::vector<uint8_t>& out_;
};

}  // namespace orrindb_core
