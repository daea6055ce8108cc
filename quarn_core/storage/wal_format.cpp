#include "quarn_core/storage/wal_format.h"

#include <cstring>

#include <fmt/format.h>

namespace quarn_core::storage {

namespace {

inline uint32_t load_le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The checksum's running pair over whole word pairs from `p` to `end`,
// each word read by `Load`.
template <uint32_t (*Load)(const uint8_t*)>
WalChecksum sum_word_pairs(uint32_t s1, uint32_t s2, const uint8_t* p, const uint8_t* end, const uint8_t* end4) {
  // Four word pairs a turn: every frame written, and every frame chained
  // again at a commit, goes through here, and the loop's own count and
  // branch were a third of its instructions.
  for (; p < end4; p += 32) {
    s1 += Load(p) + s2;
    s2 += Load(p + 4) + s1;
    s1 += Load(p + 8) + s2;
    s2 += Load(p + 12) + s1;
    s1 += Load(p + 16) + s2;
    s2 += Load(p + 20) + s1;
    s1 += Load(p + 24) + s2;
    s2 += Load(p + 28) + s1;
  }
  for (; p < end; p += 8) {
    s1 += Load(p) + s2;
    s2 += Load(p + 4) + s1;
  }
  return {s1, s2};
}

}  // namespace

std::string WalHeader::debug() const {
  return fmt::format(
      "WalHeader {{ magic: {}, file_format: {}, page_size: {}, checkpoint_seq: {}, salt_1: {}, "
      "salt_2: {}, checksum_1: {}, checksum_2: {} }}",
      magic, file_format, page_size, checkpoint_seq, salt_1, salt_2, checksum_1, checksum_2);
}

WalChecksum wal_checksum(WalChecksum start, std::span<const uint8_t> data, bool big_endian) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + (data.size() & ~size_t{7});
  const uint8_t* end4 = p + (data.size() & ~size_t{31});
  return big_endian ? sum_word_pairs<read_be32>(start.first, start.second, p, end, end4)
                    : sum_word_pairs<load_le>(start.first, start.second, p, end, end4);
}

bool wal_valid_page_size(uint64_t page_size) {
  return page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0;
}

std::array<uint8_t, WAL_HEADER_SIZE> encode_wal_header(const WalHeader& h) {
  std::array<uint8_t, WAL_HEADER_SIZE> b{};
  const uint32_t words[8] = {h.magic,  h.file_format, h.page_size,  h.checkpoint_seq,
                             h.salt_1, h.salt_2,      h.checksum_1, h.checksum_2};
  for (size_t i = 0; i < 8; ++i) write_be32(b.data() + 4 * i, words[i]);
  return b;
}

WalHeader decode_wal_header(std::span<const uint8_t> b) {
  WalHeader h;
  h.magic = read_be32(b.data());
  h.file_format = read_be32(b.data() + 4);
  h.page_size = read_be32(b.data() + 8);
  h.checkpoint_seq = read_be32(b.data() + 12);
  h.salt_1 = read_be32(b.data() + 16);
  h.salt_2 = read_be32(b.data() + 20);
  h.checksum_1 = read_be32(b.data() + 24);
  h.checksum_2 = read_be32(b.data() + 28);
  return h;
}

WalChecksum compute_wal_header_checksum(const WalHeader& h) {
  auto b = encode_wal_header(h);
  return wal_checksum({0, 0}, std::span<const uint8_t>(b.data(), 24), h.big_endian_checksum());
}

bool wal_header_is_valid(const WalHeader& h) {
  if (h.magic != WAL_MAGIC_LE && h.magic != WAL_MAGIC_BE) return false;
  if (!wal_valid_page_size(h.page_size)) return false;
  return compute_wal_header_checksum(h) == h.checksum();
}

std::pair<WalFrameHeader, std::span<const uint8_t>> parse_wal_frame_header(
    std::span<const uint8_t> f) {
  WalFrameHeader fh;
  fh.page_no = read_be32(f.data());
  fh.db_size = read_be32(f.data() + 4);
  fh.salt_1 = read_be32(f.data() + 8);
  fh.salt_2 = read_be32(f.data() + 12);
  fh.checksum_1 = read_be32(f.data() + 16);
  fh.checksum_2 = read_be32(f.data() + 20);
  return {fh, f.subspan(WAL_FRAME_HEADER_SIZE)};
}

WalChecksum encode_wal_frame_header(std::span<uint8_t> out, const WalHeader& h, WalChecksum prev, uint32_t page_no,
                                    uint32_t db_size, std::span<const uint8_t> image) {
  uint8_t* p = out.data();
  write_be32(p, page_no);
  write_be32(p + 4, db_size);
  write_be32(p + 8, h.salt_1);
  write_be32(p + 12, h.salt_2);
  const bool be = h.big_endian_checksum();
  WalChecksum c = wal_checksum(prev, std::span<const uint8_t>(p, 8), be);
  c = wal_checksum(c, image, be);
  write_be32(p + 16, c.first);
  write_be32(p + 20, c.second);
  return c;
}

void encode_unchained_wal_frame_header(std::span<uint8_t> out, const WalHeader& h, uint32_t page_no,
                                       uint32_t db_size) {
  uint8_t* p = out.data();
  write_be32(p, page_no);
  write_be32(p + 4, db_size);
  write_be32(p + 8, h.salt_1);
  write_be32(p + 12, h.salt_2);
  write_be32(p + 16, 0);
  write_be32(p + 20, 0);
}

WalChecksum encode_wal_frame(std::span<uint8_t> out, const WalHeader& h, WalChecksum prev,
                             uint32_t page_no, uint32_t db_size, std::span<const uint8_t> image) {
  std::memcpy(out.data() + WAL_FRAME_HEADER_SIZE, image.data(), image.size());
  return encode_wal_frame_header(out, h, prev, page_no, db_size, image);
}

void encode_unchained_wal_frame(std::span<uint8_t> out, const WalHeader& h, uint32_t page_no, uint32_t db_size,
                                std::span<const uint8_t> image) {
  std::memcpy(out.data() + WAL_FRAME_HEADER_SIZE, image.data(), image.size());
  encode_unchained_wal_frame_header(out, h, page_no, db_size);
}

bool wal_frame_is_valid(std::span<const uint8_t> frame, const WalHeader& h, WalChecksum& running) {
  if (frame.size() < WAL_FRAME_HEADER_SIZE) return false;
  auto [fh, image] = parse_wal_frame_header(frame);
  if (fh.page_no == 0) return false;
  if (fh.salt_1 != h.salt_1 || fh.salt_2 != h.salt_2) return false;
  const bool be = h.big_endian_checksum();
  WalChecksum c = wal_checksum(running, frame.first(8), be);
  c = wal_checksum(c, image, be);
  if (c != fh.checksum()) return false;
  running = c;
  return true;
}

}  // namespace quarn_core::storage
