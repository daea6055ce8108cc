#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "quarn_core/storage/wal_format.h"
#include "quarn_core/storage/wal_lock.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

WalHeader signed_header(uint32_t magic, uint32_t page_size) {
  WalHeader h;
  h.magic = magic;
  h.page_size = page_size;
  h.checkpoint_seq = 3;
  h.salt_1 = 0x11223344;
  h.salt_2 = 0x55667788;
  auto c = compute_wal_header_checksum(h);
  h.checksum_1 = c.first;
  h.checksum_2 = c.second;
  return h;
}

TEST(WalFormat, ChecksumWordOrderFollowsMagic) {
  // One 8-byte unit: words read little-endian for the engine's magic,
  // big-endian for the other.
  const uint8_t unit[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(wal_checksum({0, 0}, unit, false), (WalChecksum{1, 3}));
  EXPECT_EQ(wal_checksum({0, 0}, unit, true), (WalChecksum{0x01000000u, 0x03000000u}));
  // Additions wrap modulo 2^32 and chain through both words.
  const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(wal_checksum({1, 1}, ff, false), (WalChecksum{1u, 1u}));
  // The chain runs on across calls: a buffer summed whole equals it summed
  // in pieces at any 8-byte boundary (the long strides and the word pairs
  // after them meet at every length).
  std::vector<uint8_t> buf(4104);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 131 + 7);
  for (bool be : {false, true}) {
    const WalChecksum whole = wal_checksum({5, 9}, buf, be);
    for (size_t cut : {size_t{0}, size_t{8}, size_t{24}, size_t{32}, size_t{40}, size_t{2048}, size_t{4096}}) {
      const std::span<const uint8_t> all(buf);
      EXPECT_EQ(wal_checksum(wal_checksum({5, 9}, all.first(cut), be), all.subspan(cut), be), whole) << cut << be;
    }
  }
}

// Whole 512-byte blocks take a faster path than the word pairs left after
// them: over random bytes and start pairs, at lengths around the block
// edges and of every page size, in both word orders, it gives the pair
// chain's answer.
TEST(WalFormat, BlockChecksumAgreesWithThePairChain) {
  std::mt19937_64 rng(20270101);
  std::vector<uint8_t> buf(65536 + 1024);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  const size_t lengths[] = {0, 8, 504, 512, 520, 1016, 1024, 1536, 4096, 4104, 8192, 65536, 65536 + 1016};
  for (bool be : {false, true}) {
    for (size_t len : lengths) {
      for (size_t offset : {size_t{0}, size_t{4}, size_t{8}}) {  // unaligned starts too
        const WalChecksum start{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
        const std::span<const uint8_t> data(buf.data() + offset, len);
        EXPECT_EQ(wal_checksum(start, data, be), wal_checksum_pairwise(start, data, be))
            << "len " << len << " offset " << offset << " be " << be;
      }
    }
    // Words that wrap every sum: all ones.
    const std::vector<uint8_t> ones(4096, 0xff);
    EXPECT_EQ(wal_checksum({0xffffffffu, 0xfffffffeu}, ones, be),
              wal_checksum_pairwise({0xffffffffu, 0xfffffffeu}, ones, be));
  }
}

TEST(WalFormat, HeaderValidity) {
  struct Case {
    const char* name;
    uint32_t magic;
    uint32_t page_size;
    bool resign;  // recompute the checksum after the change
    uint32_t file_format;
    bool flip_checksum;
    bool valid;
  };
  const Case cases[] = {
      {"engine magic", WAL_MAGIC_LE, 4096, true, WAL_FILE_FORMAT, false, true},
      {"big-endian magic", WAL_MAGIC_BE, 4096, true, WAL_FILE_FORMAT, false, true},
      {"64k pages", WAL_MAGIC_LE, 65536, true, WAL_FILE_FORMAT, false, true},
      {"512 pages", WAL_MAGIC_LE, 512, true, WAL_FILE_FORMAT, false, true},
      {"other format", WAL_MAGIC_LE, 4096, true, 12345, false, true},
      {"bad magic", 0x377f0684, 4096, true, WAL_FILE_FORMAT, false, false},
      {"page 256", WAL_MAGIC_LE, 256, true, WAL_FILE_FORMAT, false, false},
      {"page 131072", WAL_MAGIC_LE, 131072, true, WAL_FILE_FORMAT, false, false},
      {"page 1536", WAL_MAGIC_LE, 1536, true, WAL_FILE_FORMAT, false, false},
      {"page 0", WAL_MAGIC_LE, 0, true, WAL_FILE_FORMAT, false, false},
      {"checksum", WAL_MAGIC_LE, 4096, true, WAL_FILE_FORMAT, true, false},
  };
  for (const auto& c : cases) {
    WalHeader h = signed_header(c.magic, c.page_size);
    h.file_format = c.file_format;
    auto sum = compute_wal_header_checksum(h);
    h.checksum_1 = sum.first;
    h.checksum_2 = sum.second + (c.flip_checksum ? 1 : 0);
    EXPECT_EQ(wal_header_is_valid(h), c.valid) << c.name;
    // Round trip through the file form.
    auto bytes = encode_wal_header(h);
    EXPECT_EQ(decode_wal_header(bytes), h) << c.name;
  }
  WalHeader big = signed_header(WAL_MAGIC_LE, 65536);
  auto bytes = encode_wal_header(big);
  EXPECT_EQ(quarn_core::read_be32(bytes.data() + 8), 65536u);
  EXPECT_EQ(quarn_core::read_be32(bytes.data()), 0x377f0682u);
}

TEST(WalFormat, FramesChainAndValidate) {
  for (uint32_t magic : {WAL_MAGIC_LE, WAL_MAGIC_BE}) {
    const uint32_t ps = 512;
    WalHeader h = signed_header(magic, ps);
    std::vector<uint8_t> img(ps);
    for (size_t i = 0; i < ps; ++i) img[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> f1(ps + 24), f2(ps + 24);
    WalChecksum c1 = encode_wal_frame(f1, h, h.checksum(), 2, 0, img);
    WalChecksum c2 = encode_wal_frame(f2, h, c1, 2, 9, img);
    auto [fh, body] = parse_wal_frame_header(f2);
    EXPECT_EQ(fh.page_no, 2u);
    EXPECT_EQ(fh.db_size, 9u);
    EXPECT_TRUE(fh.is_commit());
    EXPECT_EQ(fh.checksum(), c2);
    EXPECT_EQ(body.size(), ps);

    WalChecksum run = h.checksum();
    EXPECT_TRUE(wal_frame_is_valid(f1, h, run));
    EXPECT_TRUE(wal_frame_is_valid(f2, h, run));
    EXPECT_EQ(run, c2);
    // Out of order the chain breaks.
    run = h.checksum();
    EXPECT_FALSE(wal_frame_is_valid(f2, h, run));
    EXPECT_EQ(run, h.checksum());

    // A salt of another generation ends the log even with a matching chain.
    WalHeader other = h;
    other.salt_1 += 1;
    std::vector<uint8_t> f3(ps + 24);
    encode_wal_frame(f3, other, h.checksum(), 2, 1, img);
    run = h.checksum();
    EXPECT_FALSE(wal_frame_is_valid(f3, h, run));
    // Page number 0 is never a frame; a flipped body byte breaks the sum.
    std::vector<uint8_t> f4(ps + 24);
    encode_wal_frame(f4, h, h.checksum(), 0, 1, img);
    run = h.checksum();
    EXPECT_FALSE(wal_frame_is_valid(f4, h, run));
    f1[24 + 100] ^= 1;
    run = h.checksum();
    EXPECT_FALSE(wal_frame_is_valid(f1, h, run));

    // A frame rewritten in place before its chain is computed again holds
    // the same header and image with the checksum left zero, and ends the
    // log until then.
    std::vector<uint8_t> f5(ps + 24, 0xEE);
    encode_unchained_wal_frame(f5, h, 2, 0, img);
    std::vector<uint8_t> chained(ps + 24);
    encode_wal_frame(chained, h, h.checksum(), 2, 0, img);
    EXPECT_TRUE(std::equal(f5.begin(), f5.begin() + 16, chained.begin()));
    EXPECT_TRUE(std::equal(f5.begin() + 24, f5.end(), chained.begin() + 24));
    EXPECT_TRUE(std::all_of(f5.begin() + 16, f5.begin() + 24, [](uint8_t b) { return b == 0; }));
    run = h.checksum();
    EXPECT_FALSE(wal_frame_is_valid(f5, h, run));
  }
}

TEST(WalFormat, FrameGeometry) {
  EXPECT_EQ(wal_frame_offset(1, 4096), 32u);
  EXPECT_EQ(wal_frame_offset(3, 4096), 32u + 2 * 4120u);
  EXPECT_EQ(wal_frame_image_offset(3, 4096), 56u + 2 * 4120u);
}

TEST(WalLock, ExclusiveSharedAndValue) {
  QuarnRwLock l;
  ASSERT_TRUE(l.try_shared());
  EXPECT_FALSE(l.try_exclusive());
  EXPECT_EQ(l.raw(), 2u);
  ASSERT_TRUE(l.try_shared());
  EXPECT_EQ(l.raw() & 0xffffffffu, 4u);
  ASSERT_TRUE(l.unlock());
  EXPECT_EQ(l.raw(), 2u);
  ASSERT_TRUE(l.unlock());
  ASSERT_TRUE(l.try_exclusive());
  EXPECT_FALSE(l.try_shared());
  EXPECT_FALSE(l.try_exclusive());
  ASSERT_TRUE(l.set_value(77));
  EXPECT_TRUE(l.held_exclusive());
  ASSERT_TRUE(l.unlock());
  EXPECT_EQ(l.value(), 77u);
  EXPECT_TRUE(l.is_free());
  EXPECT_EQ(l.debug(), "QuarnRwLock(" + std::to_string(77ull << 32) + ")");
}

TEST(WalLock, ProtocolViolationsAreInternalErrors) {
  QuarnRwLock l;
  auto r = l.unlock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unlock called with no readers or writers");
  auto s = l.set_value(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "must hold exclusive lock");
  ASSERT_TRUE(l.try_shared());
  EXPECT_FALSE(l.set_value(1));
  EXPECT_EQ(l.value(), 0u);
}

}  // namespace
