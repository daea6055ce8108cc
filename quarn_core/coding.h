#pragma once
// Fixed-width big-endian integers: the byte order of every number in the
// database file, its header, its pages, the log and the records. The one
// place where they are read and written; the varint lives beside it in
// varint.h. Callers check bounds: each function touches exactly the bytes it
// names. The multi-version logical log, alone little-endian, has its
// readers and writers at the end.
#include <cstddef>
#include <cstdint>

namespace quarn_core {

inline uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]); }

inline uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t read_be64(const uint8_t* p) {
  return (uint64_t{read_be32(p)} << 32) | read_be32(p + 4);
}

inline void write_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void write_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void write_be64(uint8_t* p, uint64_t v) {
  write_be32(p, static_cast<uint32_t>(v >> 32));
  write_be32(p + 4, static_cast<uint32_t>(v));
}

// The byte width of each integer serial type of the record format (1 to 6;
// 0 is NULL).
inline constexpr uint8_t kIntSerialTypeSize[7] = {0, 1, 2, 3, 4, 6, 8};

// The signed big-endian integer of `n` bytes (1 to 8), sign-extended: the
// integer serial types of the record format.
inline int64_t read_be_int(const uint8_t* p, size_t n) {
  // The common widths load whole words; the loop serves the rest.
  switch (n) {
    case 1: return static_cast<int8_t>(p[0]);
    case 2: return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
    case 3:
      return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                  static_cast<uint32_t>(p[2]) << 8) >>
             8;
    case 4:
      return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                  static_cast<uint32_t>(p[2]) << 8 | p[3]);
    default: break;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n < 8) {
    unsigned shift = static_cast<unsigned>(64 - 8 * n);
    return static_cast<int64_t>(v << shift) >> shift;
  }
  return static_cast<int64_t>(v);
}

// Little-endian fixed widths: the byte order of the multi-version logical
// log, which is not part of the SQLite file format.
inline uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (uint16_t{p[1]} << 8)); }

inline uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t read_le64(const uint8_t* p) { return uint64_t{read_le32(p)} | (uint64_t{read_le32(p + 4)} << 32); }

inline void write_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void write_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void write_le64(uint8_t* p, uint64_t v) {
  write_le32(p, static_cast<uint32_t>(v));
  write_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace quarn_core
