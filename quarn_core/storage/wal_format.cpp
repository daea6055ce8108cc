#include "quarn_core/storage/wal_format.h"

#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUARN_WAL_SUM_AVX2 1
#endif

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

// One word pair turns the running pair (s1, s2) into (s1 + s2 + a,
// s1 + 2*s2 + a + b): a linear step by the matrix M = [[1, 1], [1, 2]]
// plus the words. After a run of pairs, each word has added itself times
// an entry of a power of M, and the start pair comes out multiplied by
// M to the run's length. So a block of pairs is a dot product of its words
// with fixed weights, which eight lanes of multiplies compute at once,
// all of it modulo 2^32 like the sums themselves.
constexpr size_t kBlockPairs = 64;  // 512 bytes: every page size is a multiple
constexpr size_t kBlockBytes = kBlockPairs * 8;

struct BlockWeights {
  // Per word of the block in file order, its weight in s1 and in s2.
  alignas(32) uint32_t to_s1[2 * kBlockPairs];
  alignas(32) uint32_t to_s2[2 * kBlockPairs];
  // M^kBlockPairs = [[p, q], [q, r]]: what a block does to the start pair.
  uint32_t p, q, r;
};

constexpr BlockWeights make_block_weights() {
  BlockWeights w{};
  // M^j = [[p, q], [q, r]], from M^0 = I; M^(j+1) = M^j * M.
  uint32_t p = 1, q = 0, r = 1;
  for (size_t j = 0; j < kBlockPairs; ++j) {
    // The pair j places from the block's end: its first word enters s1
    // and then s2 of that step, its second word only s2.
    const size_t k = kBlockPairs - 1 - j;
    w.to_s1[2 * k] = p + q;
    w.to_s1[2 * k + 1] = q;
    w.to_s2[2 * k] = q + r;
    w.to_s2[2 * k + 1] = r;
    const uint32_t np = p + q, nq = p + 2 * q, nr = q + 2 * r;
    p = np, q = nq, r = nr;
  }
  w.p = p, w.q = q, w.r = r;
  return w;
}

constexpr BlockWeights kBlockWeights = make_block_weights();

#ifdef QUARN_WAL_SUM_AVX2
// The lanes' sums of a and b together are the running pair: the start pair
// sits in lane 0, and each block first multiplies every lane by M^64, then
// adds its weighted words.
__attribute__((target("avx2"))) inline uint32_t lanes_sum(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4e));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

template <bool BigEndian>
__attribute__((target("avx2"))) WalChecksum sum_blocks_avx2(uint32_t s1, uint32_t s2, const uint8_t* p,
                                                             size_t blocks) {
  const BlockWeights& w = kBlockWeights;
  __m256i a = _mm256_setr_epi32(static_cast<int>(s1), 0, 0, 0, 0, 0, 0, 0);
  __m256i b = _mm256_setr_epi32(static_cast<int>(s2), 0, 0, 0, 0, 0, 0, 0);
  const __m256i mp = _mm256_set1_epi32(static_cast<int>(w.p));
  const __m256i mq = _mm256_set1_epi32(static_cast<int>(w.q));
  const __m256i mr = _mm256_set1_epi32(static_cast<int>(w.r));
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  for (size_t n = 0; n < blocks; ++n, p += kBlockBytes) {
    __m256i na = _mm256_add_epi32(_mm256_mullo_epi32(a, mp), _mm256_mullo_epi32(b, mq));
    __m256i nb = _mm256_add_epi32(_mm256_mullo_epi32(a, mq), _mm256_mullo_epi32(b, mr));
#pragma GCC unroll 16
    for (size_t i = 0; i < 2 * kBlockPairs; i += 8) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
      if constexpr (BigEndian) x = _mm256_shuffle_epi8(x, swap);
      na = _mm256_add_epi32(na, _mm256_mullo_epi32(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(w.to_s1 + i))));
      nb = _mm256_add_epi32(nb, _mm256_mullo_epi32(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(w.to_s2 + i))));
    }
    a = na;
    b = nb;
  }
  return {lanes_sum(a), lanes_sum(b)};
}

// Asked once; the feature probe must be initialised first when this runs
// among the static constructors.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

std::string WalHeader::debug() const {
  return fmt::format(
      "WalHeader {{ magic: {}, file_format: {}, page_size: {}, checkpoint_seq: {}, salt_1: {}, "
      "salt_2: {}, checksum_1: {}, checksum_2: {} }}",
      magic, file_format, page_size, checkpoint_seq, salt_1, salt_2, checksum_1, checksum_2);
}

WalChecksum wal_checksum_pairwise(WalChecksum start, std::span<const uint8_t> data, bool big_endian) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + (data.size() & ~size_t{7});
  const uint8_t* end4 = p + (data.size() & ~size_t{31});
  return big_endian ? sum_word_pairs<read_be32>(start.first, start.second, p, end, end4)
                    : sum_word_pairs<load_le>(start.first, start.second, p, end, end4);
}

WalChecksum wal_checksum(WalChecksum start, std::span<const uint8_t> data, bool big_endian) {
#ifdef QUARN_WAL_SUM_AVX2
  // Every frame written, and every frame chained again at a commit, sums
  // a whole page: in blocks, that is a fifth of the instructions of the
  // word-by-word chain.
  if (const size_t blocks = data.size() / kBlockBytes; blocks != 0 && kHasAvx2) {
    start = big_endian ? sum_blocks_avx2<true>(start.first, start.second, data.data(), blocks)
                       : sum_blocks_avx2<false>(start.first, start.second, data.data(), blocks);
    data = data.subspan(blocks * kBlockBytes);
  }
#endif
  return wal_checksum_pairwise(start, data, big_endian);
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
