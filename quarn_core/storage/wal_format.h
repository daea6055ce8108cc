#pragma once
// The write-ahead log file: a 32-byte header, then frames of a 24-byte frame
// header and one page image. Every integer in the file is big-endian; the
// checksum words are read in the order the header's magic selects. These are
// pure codecs over bytes; the I/O that moves them lives in wal_io.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "quarn_core/coding.h"

namespace quarn_core::storage {

inline constexpr size_t WAL_HEADER_SIZE = 32;
inline constexpr size_t WAL_FRAME_HEADER_SIZE = 24;
// Magic with the lowest bit clear: little-endian checksum words (what the
// engine writes on every host); set: big-endian words.
inline constexpr uint32_t WAL_MAGIC_LE = 0x377f0682;
inline constexpr uint32_t WAL_MAGIC_BE = 0x377f0683;
inline constexpr uint32_t WAL_FILE_FORMAT = 3007000;

using WalChecksum = std::pair<uint32_t, uint32_t>;

struct WalHeader {
  uint32_t magic = WAL_MAGIC_LE;
  uint32_t file_format = WAL_FILE_FORMAT;
  uint32_t page_size = 0;
  uint32_t checkpoint_seq = 0;
  uint32_t salt_1 = 0;
  uint32_t salt_2 = 0;
  uint32_t checksum_1 = 0;
  uint32_t checksum_2 = 0;

  bool big_endian_checksum() const { return (magic & 1) != 0; }
  WalChecksum checksum() const { return {checksum_1, checksum_2}; }
  std::string debug() const;
  friend bool operator==(const WalHeader&, const WalHeader&) = default;
};

struct WalFrameHeader {
  uint32_t page_no = 0;
  uint32_t db_size = 0;
  uint32_t salt_1 = 0;
  uint32_t salt_2 = 0;
  uint32_t checksum_1 = 0;
  uint32_t checksum_2 = 0;

  bool is_commit() const { return db_size != 0; }
  WalChecksum checksum() const { return {checksum_1, checksum_2}; }
  friend bool operator==(const WalFrameHeader&, const WalFrameHeader&) = default;
};


// Continues the checksum from `start` over `data` (length a multiple of 8).
WalChecksum wal_checksum(WalChecksum start, std::span<const uint8_t> data, bool big_endian);
// The same, one word pair after the other on every host: what the faster
// paths of wal_checksum must agree with.
WalChecksum wal_checksum_pairwise(WalChecksum start, std::span<const uint8_t> data, bool big_endian);

// A page size the log accepts: a power of two from 512 to 65536.
bool wal_valid_page_size(uint64_t page_size);

// Offsets of frame `frame` (numbered from 1) and of its page image.
inline uint64_t wal_frame_offset(uint64_t frame, uint64_t page_size) {
  return WAL_HEADER_SIZE + (frame - 1) * (page_size + WAL_FRAME_HEADER_SIZE);
}
inline uint64_t wal_frame_image_offset(uint64_t frame, uint64_t page_size) {
  return wal_frame_offset(frame, page_size) + WAL_FRAME_HEADER_SIZE;
}

std::array<uint8_t, WAL_HEADER_SIZE> encode_wal_header(const WalHeader& h);
// Decodes the eight fields as stored; `bytes` must hold at least 32 bytes.
WalHeader decode_wal_header(std::span<const uint8_t> bytes);
// The checksum of the header's first 24 bytes, in the order of its magic.
WalChecksum compute_wal_header_checksum(const WalHeader& h);
// Magic, page size and the stored checksum all check out.
bool wal_header_is_valid(const WalHeader& h);

// Decodes the first 24 bytes; returns the header and the bytes after it.
std::pair<WalFrameHeader, std::span<const uint8_t>> parse_wal_frame_header(
    std::span<const uint8_t> frame);

// Fills `out` (24 + image size bytes) with one frame for `page_no` chained
// from `prev` and returns the new checksum pair. A db_size of 0 makes a
// non-commit frame.
WalChecksum encode_wal_frame(std::span<uint8_t> out, const WalHeader& h, WalChecksum prev,
                             uint32_t page_no, uint32_t db_size, std::span<const uint8_t> image);
// The same without the checksum, whose bytes are left zero: for a frame
// rewritten in place, whose chain is computed again before the commit.
void encode_unchained_wal_frame(std::span<uint8_t> out, const WalHeader& h, uint32_t page_no, uint32_t db_size,
                                std::span<const uint8_t> image);
// Only the 24-byte header of those frames, into `out`: for a frame written
// straight from its page's bytes, `image`, which is not copied.
WalChecksum encode_wal_frame_header(std::span<uint8_t> out, const WalHeader& h, WalChecksum prev, uint32_t page_no,
                                    uint32_t db_size, std::span<const uint8_t> image);
void encode_unchained_wal_frame_header(std::span<uint8_t> out, const WalHeader& h, uint32_t page_no,
                                       uint32_t db_size);

// Checks one frame against the header's salts and the running checksum. On
// success returns true and advances `running`.
bool wal_frame_is_valid(std::span<const uint8_t> frame, const WalHeader& h, WalChecksum& running);

}  // namespace quarn_core::storage
