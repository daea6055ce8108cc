/*
 * Encrypts and decrypts with a tag that covers both the message and the associated data. The seal
 * and open templates fix the sequence: init from key and nonce, absorb the associated data,
 * process the message block by block, finalize into the tag, wipe the state. They run over
 * State128 or State256, which in turn are written over a block type, either SoftBlock or HwBlock.
 * The public functions look up one of these combinations through impl_for for each call.
 */
#include "quarn_core/storage/aegis.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define QUARN_AEGIS_X86 1
#include <immintrin.h>
#endif

namespace quarn_core::storage::aegis {
namespace {

// ---------------------------------------------------------------------------
// Software AES round: MixColumns(ShiftRows(SubBytes(state))) ^ round key, the
// same as the AESENC instruction. The S-box and the four round tables are
// computed at compile time, so no table of magic numbers can be mistyped.
// Table lookups are not constant-time; the software path only serves CPUs
// without AES instructions.

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    // Multiplies a by x. When the top bit is shifted out, 0x1b folds it back in, which is
    // reduction by the AES polynomial. For gf_mul(0x80, 2) a becomes 0x1b and is then added to r,
    // so the result is 0x1b.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; x++) {
    // Multiplicative inverse as x^254; 0 maps to 0.
    uint8_t inv = 1, base = static_cast<uint8_t>(x);
    // Square-and-multiply: 254 has bits 1 to 7 set, so inv collects x^2, x^4 and so on up to
    // x^128.
    for (int e = 254; e; e >>= 1) {
      if (e & 1) inv = gf_mul(inv, base);
      base = gf_mul(base, base);
    }
    if (x == 0) inv = 0;
    s[x] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();
// Known entries of the AES S-box; a slip in the field arithmetic above stops the build here.
static_assert(kSbox[0] == 0x63 && kSbox[1] == 0x7c && kSbox[0x53] == 0xed);

// n must lie between 1 and 31, because a shift by 32 is undefined. The calls use 8, 16 and 24.
constexpr uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Column words hold byte r of a column at bits 8r.
constexpr std::array<std::array<uint32_t, 256>, 4> make_tables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int x = 0; x < 256; x++) {
    uint32_t s = kSbox[x];
    uint32_t s2 = gf_mul(static_cast<uint8_t>(s), 2);
    uint32_t s3 = s2 ^ s;
    // One table entry joins SubBytes with a MixColumns column: 2s, s, s, 3s from the lowest byte
    // up. For x = 0, s is 0x63, 2s is 0xc6 and 3s is 0xa5, giving 0xa56363c6. The other three
    // tables are this word rotated by one byte per row.
    uint32_t w = s2 | (s << 8) | (s << 16) | (s3 << 24);
    t[0][x] = w;
    t[1][x] = rotl32(w, 8);
    t[2][x] = rotl32(w, 16);
    t[3][x] = rotl32(w, 24);
  }
  return t;
}

constexpr auto kT = make_tables();

// Portable block with the same interface as HwBlock. Bytes are assembled and split by shifts, so
// the result depends on neither the host's byte order nor the pointer's alignment.
struct SoftBlock {
  uint32_t w[4];

  static SoftBlock load(const uint8_t* p) {
    SoftBlock b;
    for (int c = 0; c < 4; c++)
      b.w[c] = uint32_t(p[4 * c]) | uint32_t(p[4 * c + 1]) << 8 | uint32_t(p[4 * c + 2]) << 16 |
               uint32_t(p[4 * c + 3]) << 24;
    return b;
  }
  void store(uint8_t* p) const {
    for (int c = 0; c < 4; c++)
      for (int r = 0; r < 4; r++) p[4 * c + r] = static_cast<uint8_t>(w[c] >> (8 * r));
  }
  friend SoftBlock operator^(SoftBlock a, SoftBlock b) {
    for (int c = 0; c < 4; c++) a.w[c] ^= b.w[c];
    return a;
  }
  friend SoftBlock operator&(SoftBlock a, SoftBlock b) {
    for (int c = 0; c < 4; c++) a.w[c] &= b.w[c];
    return a;
  }
  // ShiftRows is done by the choice of column: row r of output column c comes from input column c
  // + r, modulo 4. For c = 3, row 1 is read from column 0.
  static SoftBlock round(SoftBlock in, SoftBlock rk) {
    SoftBlock o;
    for (int c = 0; c < 4; c++)
      o.w[c] = kT[0][in.w[c] & 0xff] ^ kT[1][(in.w[(c + 1) & 3] >> 8) & 0xff] ^
               kT[2][(in.w[(c + 2) & 3] >> 16) & 0xff] ^ kT[3][in.w[(c + 3) & 3] >> 24] ^ rk.w[c];
    return o;
  }
};

constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                             0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                             0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

void le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The cipher state is key-equivalent (its update can be run backwards to
// the key), so every copy of it is wiped before its stack frame is left.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Looks at all 16 bytes and gathers the differences instead of stopping at the first one, so the
// running time doesn't tell how much of a forged tag matched.
bool tags_equal(const uint8_t* a, const uint8_t* b) {
  uint8_t d = 0;
  for (size_t i = 0; i < kTagBytes; i++) d |= a[i] ^ b[i];
  return d == 0;
}

}  // namespace

// The state machines below are written once over a block type B; the
// hardware instantiation lives inside a target("aes") region so that its
// intrinsics compile without raising the baseline of the whole library.
#if defined(QUARN_AEGIS_X86) && defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes"))), apply_to = function)
#elif defined(QUARN_AEGIS_X86)
#pragma GCC push_options
#pragma GCC target("aes")
#endif
namespace {

#ifdef QUARN_AEGIS_X86
// The same operations on an SSE register. The unaligned load and store let callers pass buffers at
// any address.
struct HwBlock {
  __m128i v;
  static HwBlock load(const uint8_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
  void store(uint8_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  friend HwBlock operator^(HwBlock a, HwBlock b) { return {_mm_xor_si128(a.v, b.v)}; }
  friend HwBlock operator&(HwBlock a, HwBlock b) { return {_mm_and_si128(a.v, b.v)}; }
  static HwBlock round(HwBlock in, HwBlock rk) { return {_mm_aesenc_si128(in.v, rk.v)}; }
};
#endif

// AEGIS-128L (D = 1) and AEGIS-128X with D lanes; lane i of a 16·D-byte
// half-block is bytes 16i..16i+15.
template <class B, int D>
struct State128 {
  // Bytes consumed per update: 32, 64 or 128 for one, two or four lanes. In s, the first index is
  // the state word and the second the lane.
  static constexpr size_t kRate = 32 * D;
  B s[8][D];

  void update(const B* m0, const B* m1) {
    for (int i = 0; i < D; i++) {
      // Words are replaced from 7 down to 0 so that each round still reads its lower neighbour's
      // old value. Word 7 is overwritten first but feeds word 0 last, hence the saved copy.
      // Message input enters at words 0 and 4 only.
      B t7 = s[7][i];
      s[7][i] = B::round(s[6][i], t7);
      s[6][i] = B::round(s[5][i], s[6][i]);
      s[5][i] = B::round(s[4][i], s[5][i]);
      s[4][i] = B::round(s[3][i], s[4][i] ^ m1[i]);
      s[3][i] = B::round(s[2][i], s[3][i]);
      s[2][i] = B::round(s[1][i], s[2][i]);
      s[1][i] = B::round(s[0][i], s[1][i]);
      s[0][i] = B::round(t7, s[0][i] ^ m0[i]);
    }
  }

  void init(const uint8_t* key, const uint8_t* nonce) {
    B k = B::load(key), n = B::load(nonce), c0 = B::load(kC0), c1 = B::load(kC1);
    B ctx[D];
    for (int i = 0; i < D; i++) {
      // Lane number and lane count minus one, so lane 2 of 4 gets the bytes 2 and 3. The lanes
      // start from the same key and nonce; without this block they would stay identical and repeat
      // one keystream. It is mixed in before each of the ten updates and left out for a single
      // lane.
      uint8_t c[16] = {static_cast<uint8_t>(i), static_cast<uint8_t>(D - 1)};
      ctx[i] = B::load(c);
      s[0][i] = k ^ n;
      s[1][i] = c1;
      s[2][i] = c0;
      s[3][i] = c1;
      s[4][i] = k ^ n;
      s[5][i] = k ^ c0;
      s[6][i] = k ^ c1;
      s[7][i] = k ^ c0;
    }
    B nv[D], kv[D];
    for (int i = 0; i < D; i++) nv[i] = n, kv[i] = k;
    for (int r = 0; r < 10; r++) {
      if constexpr (D > 1) {
        for (int i = 0; i < D; i++) {
          s[3][i] = s[3][i] ^ ctx[i];
          s[7][i] = s[7][i] ^ ctx[i];
        }
      }
      update(nv, kv);
    }
    wipe(kv, sizeof kv);
  }

  void load_halves(const uint8_t* p, B* m0, B* m1) {
    for (int i = 0; i < D; i++) {
      m0[i] = B::load(p + 16 * i);
      m1[i] = B::load(p + 16 * D + 16 * i);
    }
  }

  void absorb(const uint8_t* p) {
    B m0[D], m1[D];
    load_halves(p, m0, m1);
    update(m0, m1);
  }

  // Only reads the state. It has to run before the update for the same block, since that update
  // moves the state on.
  void keystream(B* z0, B* z1) {
    for (int i = 0; i < D; i++) {
      z0[i] = s[6][i] ^ s[1][i] ^ (s[2][i] & s[3][i]);
      z1[i] = s[2][i] ^ s[5][i] ^ (s[6][i] & s[7][i]);
    }
  }

  void enc(const uint8_t* in, uint8_t* out) {
    B z0[D], z1[D], m0[D], m1[D];
    keystream(z0, z1);
    // The input is copied into blocks before anything is stored, so out may be the same buffer as
    // in.
    load_halves(in, m0, m1);
    for (int i = 0; i < D; i++) {
      (m0[i] ^ z0[i]).store(out + 16 * i);
      (m1[i] ^ z1[i]).store(out + 16 * D + 16 * i);
    }
    update(m0, m1);
  }

  void dec(const uint8_t* in, uint8_t* out) {
    B z0[D], z1[D], c0[D], c1[D];
    keystream(z0, z1);
    load_halves(in, c0, c1);
    for (int i = 0; i < D; i++) {
      // The state must absorb plaintext, as enc does, so the block is decrypted first and the
      // update gets the result. Feeding ciphertext would make later blocks and the tag differ from
      // the sealing side.
      c0[i] = c0[i] ^ z0[i];
      c1[i] = c1[i] ^ z1[i];
      c0[i].store(out + 16 * i);
      c1[i].store(out + 16 * D + 16 * i);
    }
    update(c0, c1);
  }

  // The last partial block: its plaintext is zero-padded before it enters the state.
  void dec_partial(const uint8_t* in, size_t n, uint8_t* out) {
    uint8_t pad[kRate] = {};
    std::memcpy(pad, in, n);
    B z0[D], z1[D], c0[D], c1[D];
    keystream(z0, z1);
    load_halves(pad, c0, c1);
    for (int i = 0; i < D; i++) {
      (c0[i] ^ z0[i]).store(pad + 16 * i);
      (c1[i] ^ z1[i]).store(pad + 16 * D + 16 * i);
    }
    std::memcpy(out, pad, n);
    // Beyond n, pad now holds bare keystream. Clearing it restores the zero padding that seal
    // absorbed; otherwise the tag wouldn't match. With a rate of 32 and n = 5, bytes 5 to 31 are
    // cleared.
    std::memset(pad + n, 0, kRate - n);
    absorb(pad);
  }

  void finalize(uint64_t adlen, uint64_t mlen, uint8_t* tag) {
    uint8_t u[16];
    // The lengths enter in bits, as two little-endian 64-bit numbers. This ties the tag to the
    // true sizes, which zero padding alone would not distinguish.
    le64(u, adlen * 8);
    le64(u + 8, mlen * 8);
    B ub = B::load(u), t[D];
    // t is taken from the state once and then fed unchanged into the seven updates, as both
    // message halves.
    for (int i = 0; i < D; i++) t[i] = s[2][i] ^ ub;
    for (int r = 0; r < 7; r++) update(t, t);
    B acc = s[0][0] ^ s[1][0] ^ s[2][0] ^ s[3][0] ^ s[4][0] ^ s[5][0] ^ s[6][0];
    // The lanes are XORed together, so the tag is 16 bytes for any D. Word 7 takes no part.
    for (int i = 1; i < D; i++) acc = acc ^ s[0][i] ^ s[1][i] ^ s[2][i] ^ s[3][i] ^ s[4][i] ^ s[5][i] ^ s[6][i];
    acc.store(tag);
  }
};

// AEGIS-256 (D = 1) and AEGIS-256X with D lanes.
template <class B, int D>
struct State256 {
  // Half the rate of State128 for the same number of lanes: 16, 32 or 64 bytes, because an update
  // takes one message block per lane.
  static constexpr size_t kRate = 16 * D;
  B s[6][D];

  void update(const B* m) {
    for (int i = 0; i < D; i++) {
      // The same downward order and saved last word as in State128; the message enters at word 0
      // only.
      B t5 = s[5][i];
      s[5][i] = B::round(s[4][i], t5);
      s[4][i] = B::round(s[3][i], s[4][i]);
      s[3][i] = B::round(s[2][i], s[3][i]);
      s[2][i] = B::round(s[1][i], s[2][i]);
      s[1][i] = B::round(s[0][i], s[1][i]);
      s[0][i] = B::round(t5, s[0][i] ^ m[i]);
    }
  }

  void init(const uint8_t* key, const uint8_t* nonce) {
    B k0 = B::load(key), k1 = B::load(key + 16), n0 = B::load(nonce), n1 = B::load(nonce + 16);
    B c0 = B::load(kC0), c1 = B::load(kC1);
    B ctx[D];
    for (int i = 0; i < D; i++) {
      uint8_t c[16] = {static_cast<uint8_t>(i), static_cast<uint8_t>(D - 1)};
      ctx[i] = B::load(c);
      s[0][i] = k0 ^ n0;
      s[1][i] = k1 ^ n1;
      s[2][i] = c1;
      s[3][i] = c0;
      s[4][i] = k0 ^ c0;
      s[5][i] = k1 ^ c1;
    }
    // The two key halves and their XOR with the nonce halves are fed in turn, four times over,
    // which makes 16 updates. With several lanes the lane block goes into words 3 and 5 before
    // each of them.
    B seq[4] = {k0, k1, k0 ^ n0, k1 ^ n1};
    for (int r = 0; r < 4; r++) {
      for (const B& m : seq) {
        if constexpr (D > 1) {
          for (int i = 0; i < D; i++) {
            s[3][i] = s[3][i] ^ ctx[i];
            s[5][i] = s[5][i] ^ ctx[i];
          }
        }
        B mv[D];
        for (int i = 0; i < D; i++) mv[i] = m;
        update(mv);
        wipe(mv, sizeof mv);
      }
    }
    wipe(seq, sizeof seq);
  }

  void absorb(const uint8_t* p) {
    B m[D];
    for (int i = 0; i < D; i++) m[i] = B::load(p + 16 * i);
    update(m);
  }

  void keystream(B* z) {
    for (int i = 0; i < D; i++) z[i] = s[1][i] ^ s[4][i] ^ s[5][i] ^ (s[2][i] & s[3][i]);
  }

  void enc(const uint8_t* in, uint8_t* out) {
    B z[D], m[D];
    keystream(z);
    for (int i = 0; i < D; i++) m[i] = B::load(in + 16 * i);
    for (int i = 0; i < D; i++) (m[i] ^ z[i]).store(out + 16 * i);
    update(m);
  }

  void dec(const uint8_t* in, uint8_t* out) {
    B z[D], m[D];
    keystream(z);
    // Whole input is loaded and decrypted before the first store, so decrypting in place works
    // here too.
    for (int i = 0; i < D; i++) m[i] = B::load(in + 16 * i) ^ z[i];
    for (int i = 0; i < D; i++) m[i].store(out + 16 * i);
    update(m);
  }

  void dec_partial(const uint8_t* in, size_t n, uint8_t* out) {
    uint8_t pad[kRate] = {};
    std::memcpy(pad, in, n);
    B z[D];
    keystream(z);
    for (int i = 0; i < D; i++) (B::load(pad + 16 * i) ^ z[i]).store(pad + 16 * i);
    std::memcpy(out, pad, n);
    // As in State128, the leftover keystream is replaced by zeros before the plaintext is
    // absorbed.
    std::memset(pad + n, 0, kRate - n);
    absorb(pad);
  }

  void finalize(uint64_t adlen, uint64_t mlen, uint8_t* tag) {
    uint8_t u[16];
    le64(u, adlen * 8);
    le64(u + 8, mlen * 8);
    B ub = B::load(u), t[D];
    // Here the lengths are combined with word 3, and the tag takes in all six words.
    for (int i = 0; i < D; i++) t[i] = s[3][i] ^ ub;
    for (int r = 0; r < 7; r++) update(t);
    B acc = s[0][0] ^ s[1][0] ^ s[2][0] ^ s[3][0] ^ s[4][0] ^ s[5][0];
    for (int i = 1; i < D; i++) acc = acc ^ s[0][i] ^ s[1][i] ^ s[2][i] ^ s[3][i] ^ s[4][i] ^ s[5][i];
    acc.store(tag);
  }
};

// Data that doesn't fill the last block is zero-padded: 40 bytes at a rate of 32 give one full
// block and one with 8 bytes and 24 zeros. Empty data absorbs nothing. Both seal and open must
// call this between init and the first message block.
template <class S>
void absorb_ad(S& st, const uint8_t* ad, size_t adlen) {
  size_t i = 0;
  for (; i + S::kRate <= adlen; i += S::kRate) st.absorb(ad + i);
  if (i < adlen) {
    uint8_t pad[S::kRate] = {};
    std::memcpy(pad, ad + i, adlen - i);
    st.absorb(pad);
  }
}

template <class S>
void seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adlen, const uint8_t* msg,
          size_t mlen, uint8_t* ct, uint8_t* tag) {
  S st;
  st.init(key, nonce);
  absorb_ad(st, ad, adlen);
  size_t i = 0;
  for (; i + S::kRate <= mlen; i += S::kRate) st.enc(msg + i, ct + i);
  if (i < mlen) {
    // The tail is encrypted as a zero-padded full block, but only its real bytes are copied out,
    // so the ciphertext is exactly as long as the message.
    uint8_t pad[S::kRate] = {}, out[S::kRate];
    std::memcpy(pad, msg + i, mlen - i);
    st.enc(pad, out);
    std::memcpy(ct + i, out, mlen - i);
  }
  st.finalize(adlen, mlen, tag);
  wipe(&st, sizeof st);
}

template <class S>
bool open(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adlen, const uint8_t* ct,
          size_t clen, const uint8_t* tag, uint8_t* out) {
  S st;
  st.init(key, nonce);
  absorb_ad(st, ad, adlen);
  size_t i = 0;
  // Plaintext reaches out before the tag has been checked, because the tag depends on the
  // decrypted data. Callers may use out only after a true result.
  for (; i + S::kRate <= clen; i += S::kRate) st.dec(ct + i, out + i);
  if (i < clen) st.dec_partial(ct + i, clen - i, out + i);
  uint8_t expected[kTagBytes];
  st.finalize(adlen, clen, expected);
  wipe(&st, sizeof st);
  if (tags_equal(expected, tag)) return true;
  // When out and ct are the same buffer, a failed check therefore destroys the ciphertext as well.
  // The length test keeps a null out away from memset when there is no message.
  if (clen) std::memset(out, 0, clen);
  return false;
}

using SealFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*,
                        uint8_t*);
using OpenFn = bool (*)(const uint8_t*, const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t,
                        const uint8_t*, uint8_t*);

struct Impl {
  SealFn seal;
  OpenFn open;
};

// The order of the entries must match the Variant enumerators, since impl_for uses the
// enumerator's value as the index. A new variant needs its row at the same position.
template <class B>
constexpr std::array<Impl, 6> impls() {
  return {{
      {&seal<State128<B, 1>>, &open<State128<B, 1>>},
      {&seal<State128<B, 2>>, &open<State128<B, 2>>},
      {&seal<State128<B, 4>>, &open<State128<B, 4>>},
      {&seal<State256<B, 1>>, &open<State256<B, 1>>},
      {&seal<State256<B, 2>>, &open<State256<B, 2>>},
      {&seal<State256<B, 4>>, &open<State256<B, 4>>},
  }};
}

#ifdef QUARN_AEGIS_X86
const std::array<Impl, 6> kHw = impls<HwBlock>();
#endif

}  // namespace
#if defined(QUARN_AEGIS_X86) && defined(__clang__)
#pragma clang attribute pop
#elif defined(QUARN_AEGIS_X86)
#pragma GCC pop_options
#endif

namespace {

const std::array<Impl, 6> kSoft = impls<SoftBlock>();

bool detect_hardware() {
#ifdef QUARN_AEGIS_X86
  // Needed before the feature queries because this runs during static initialization, possibly
  // ahead of the runtime's own CPU detection.
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
#else
  return false;
#endif
}

const bool kHardware = detect_hardware();
std::atomic<bool> g_force_soft{false};

const Impl& impl_for(Variant v) {
  auto idx = static_cast<size_t>(v);
#ifdef QUARN_AEGIS_X86
  // The choice is made anew for each call. Relaxed order is enough, as the flag publishes no other
  // data.
  if (kHardware && !g_force_soft.load(std::memory_order_relaxed)) return kHw[idx];
#endif
  return kSoft[idx];
}

}  // namespace

size_t key_bytes(Variant v) {
  switch (v) {
    case Variant::Aegis128L:
    case Variant::Aegis128X2:
    case Variant::Aegis128X4:
      return 16;
    default:
      return 32;
  }
}

// Also gives the number of nonce bytes that init reads: one block for the 128-bit family, two for
// the 256-bit one.
size_t nonce_bytes(Variant v) { return key_bytes(v); }

void encrypt(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adlen,
             const uint8_t* msg, size_t mlen, uint8_t* ct, uint8_t* tag) {
  impl_for(v).seal(key, nonce, ad, adlen, msg, mlen, ct, tag);
}

bool decrypt(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adlen,
             const uint8_t* ct, size_t clen, const uint8_t* tag, uint8_t* out) {
  return impl_for(v).open(key, nonce, ad, adlen, ct, clen, tag, out);
}

// Reports what the CPU offers; force_software_aes doesn't change the answer.
bool hardware_aes_available() { return kHardware; }

void force_software_aes(bool on) { g_force_soft.store(on, std::memory_order_relaxed); }

}  // namespace quarn_core::storage::aegis
