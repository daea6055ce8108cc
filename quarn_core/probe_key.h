#pragma once
// An unpacked key laid out for a seek's probes. A seek compares one key
// with a dozen or more stored records; what each key column is (an integer,
// a text under BINARY, anything else), its order and its value are read
// once here instead of once per probe, and texts (under BINARY or NOCASE)
// and blobs are compared eight bytes at a time without a call.
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "quarn_core/coding.h"
#include "quarn_core/key_info.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/serial_type.h"
#include "quarn_core/value_ref.h"

namespace quarn_core {

// The integer a record field of one-byte serial type `st` holds, read at
// `body` (moved past it); false for any other type or a body cut short.
inline bool read_integer_field(unsigned st, const uint8_t*& body, const uint8_t* end, int64_t& out) {
  if (st - 1u < 6u) {
    const size_t sz = kIntSerialTypeSize[st];
    if (sz > static_cast<size_t>(end - body)) return false;
    out = read_be_int(body, sz);
    body += sz;
    return true;
  }
  if (st - 8u < 2u) {
    out = static_cast<int64_t>(st) - 8;
    return true;
  }
  return false;
}

class ProbeKey {
 public:
  // Columns past this many are left to the general comparison.
  static constexpr size_t kMaxFields = 8;

  // `key` must outlive the ProbeKey: texts are compared where they lie.
  // Laid out once per seek, in line there.
  inline ProbeKey(std::span<const ValueRef> key, std::span<const KeyInfo> key_info, std::weak_ordering tie_breaker);

  // The stored record (its payload) against the key, as compare_record
  // would answer, for the commonest records: a one-byte header whose
  // serial types take one byte each (two for a long text or blob), where
  // every column compared is an integer against an integer, a text against
  // a text under BINARY or NOCASE, a blob against a blob, or a NULL on
  // either side.
  // Nothing when the general comparison must answer (damage included).
  [[gnu::always_inline]] std::optional<std::weak_ordering> compare(std::span<const uint8_t> payload) const {
    const int c = compare3(payload.data(), payload.size());
    if (c == kNoAnswer) [[unlikely]] return std::nullopt;
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }

  // The same answer as -1, 0 or 1, or kNoAnswer: what a search loop
  // branches on without building an ordering.
  static constexpr int kNoAnswer = 2;
  // The ordering the key was laid out with for a record equal on every
  // compared column.
  std::weak_ordering tie() const { return tie_; }
  [[gnu::always_inline]] int compare3(const uint8_t* payload, size_t len) const {
    return ints_ ? compare_ints(payload, len) : compare_mixed(payload, len);
  }
  // Whether the key has columns, every one an integer (and is laid out
  // whole): a search asks once and probes with compare3_as<that answer>, so
  // that a key with texts pays nothing for the integers' comparison.
  bool ints_only() const { return ints_; }
  // Whether every column of the key is of a kind the probes compare in
  // place (an integer, a text under BINARY or NOCASE, a blob, NULL), laid
  // out whole: only then can a page answer a seek alone.
  bool answers_in_place() const { return ints_ || (n_ != 0 && !cut_ && !other_); }
  // compare3 for a payload of 2 to 0x7f bytes that lies on a page whose
  // byte before it may be read too, as a cell's one-byte payload size
  // lies before its payload: what a search of a page's cells probes.
  template <bool kInts>
  [[gnu::always_inline]] int compare3_as(const uint8_t* payload, size_t len) const {
    if constexpr (kInts) return compare_ints<true>(payload, len);
    else return compare_mixed(payload, len);
  }

 private:
  enum class Kind : uint8_t { Int, Text, NoCaseText, Blob, Null, Other };
  // Only the first n_ are set.
  struct Field {
    Kind kind;
    bool desc;
    size_t n;
    union {
      int64_t i;
      const uint8_t* p;
    };
  };

  // A key led by a text or a blob (a name, a path, a digest) is told apart
  // from nearly every entry by that column alone, stored with a one-byte
  // serial type: it is compared straight away, under BINARY (a blob's only
  // order) its first eight bytes against the key's laid out as one word.
  // compare_int walks the record for an entry stored otherwise; one equal
  // on it is walked from its second column.
  [[gnu::always_inline]] int compare_mixed(const uint8_t* p, size_t len) const {
    if (lead_bytes_ && len >= 3) {
      const size_t header = p[0];
      size_t st = p[1];
      // A text or blob of 58 to 8185 bytes (a hex digest) has a two-byte
      // serial type; the next column's type then starts a byte later.
      size_t next = 2;
      if (st >= 0x80) {
        st = p[2] < 0x80 ? ((st & 0x7f) << 7) | p[2] : 0;
        next = 3;
      }
      // A text's serial type is odd, a blob's even: the stored column is of
      // the key's kind only when its low bit is the key's.
      const size_t sz = (st - 12) >> 1;
      if (header - next < 0x80 - next && (st & 1) == lead_odd_ && st - 12 < 0x4000 - 12 && header + sz <= len) {
        const Field& f = fields_[0];
        const uint8_t* text = p + header;
        int c;
        if (f.kind == Kind::NoCaseText) {
          c = compare_nocase(text, sz, f.p, f.n);
        } else if (sz >= 8 && f.n >= 8) {
          const uint64_t x = load_be64(text);
          c = x != lead_word_ ? (x < lead_word_ ? -1 : 1) : compare_bytes(text, sz, f.p, f.n);
        } else {
          c = compare_bytes(text, sz, f.p, f.n);
        }
        if (c != 0) return f.desc ? -c : c;
        // Equal on it (the entry a seek finds): the walk goes on from the
        // second column instead of comparing the text again.
        return compare_from(p, len, header, 1, next, sz);
      }
    }
    // A key led by NULL (the seek for an index's first non-NULL entry)
    // sorts before every entry whose first value is whole and not NULL (nor
    // a real, which may be a NaN that reads as NULL): every probe of such a
    // seek, answered from the first serial type.
    if (lead_null_ && len >= 2) {
      const size_t header = p[0], st = p[1];
      if (header - 2 < 0x80 - 2 && header <= len && st - 1 < 0x7f && st != 7 && !serial_type_is_reserved(st) &&
          serial_type_content_size(st) <= len - header)
        return fields_[0].desc ? -1 : 1;
    }
    return compare_int(p, len);
  }

  // -1, 0, 1, or kNoAnswer.
  [[gnu::always_inline]] int compare_int(const uint8_t* p, size_t len) const {
    if (len < 2) return kNoAnswer;
    const size_t header = p[0];
    if (header < 2 || header >= 0x80 || header > len) return kNoAnswer;
    return compare_from(p, len, header, 0, 1, 0);
  }

  // compare_int from key column `i` on, whose serial type is at byte `at`
  // of the record and whose value `offset` bytes into the body: the columns
  // before it compared equal. The header was checked (2 to 0x7f bytes, no
  // longer than the record).
  [[gnu::always_inline]] int compare_from(const uint8_t* p, size_t len, size_t header, size_t i, size_t at,
                                          size_t offset) const {
    const uint8_t* body = p + header;
    const size_t body_len = len - header;
    // A text of 58 bytes or more (a hex digest) takes a two-byte serial
    // type; longer varints are left to the general comparison.
    const uint8_t* h = p + at;
    const uint8_t* const header_end = p + header;
    for (; i < n_ && h < header_end; ++i) {
      size_t st = *h++;
      if (st >= 0x80) [[unlikely]] {
        if (h == header_end || *h >= 0x80) return kNoAnswer;
        st = ((st & 0x7f) << 7) | *h++;
      }
      const Field& f = fields_[i];
      int c;
      if (st == 0 || f.kind == Kind::Null) [[unlikely]] {
        // NULL sorts before every other value and equals NULL: a seek for
        // an index's first or last non-NULL entry probes with one. A
        // reserved type, or a value cut short, is damage the general
        // comparison reports.
        if (st != 0) {
          // A stored real may be a NaN, which reads as NULL.
          if (st == 7 || serial_type_is_reserved(st)) return kNoAnswer;
          const size_t sz = serial_type_content_size(st);
          if (sz > body_len - offset) return kNoAnswer;
          c = 1;
        } else {
          c = f.kind == Kind::Null ? 0 : -1;
        }
      } else if (st >= 1 && st <= 6) {
        if (f.kind != Kind::Int) return kNoAnswer;
        const size_t sz = kIntSerialTypeSize[st];
        if (sz > body_len - offset) return kNoAnswer;
        const int64_t v = read_be_int(body + offset, sz);
        offset += sz;
        c = (v > f.i) - (v < f.i);
      } else if (st == 8 || st == 9) {
        if (f.kind != Kind::Int) return kNoAnswer;
        const int64_t v = st - 8;
        c = (v > f.i) - (v < f.i);
      } else if (st >= 13 && (st & 1)) {
        if (f.kind != Kind::Text && f.kind != Kind::NoCaseText) return kNoAnswer;
        const size_t sz = (st - 13) / 2;
        if (sz > body_len - offset) return kNoAnswer;
        c = f.kind == Kind::Text ? compare_bytes(body + offset, sz, f.p, f.n)
                                 : compare_nocase(body + offset, sz, f.p, f.n);
        offset += sz;
      } else if (st >= 12) {
        // A blob, bytewise under every collation.
        if (f.kind != Kind::Blob) return kNoAnswer;
        const size_t sz = (st - 12) / 2;
        if (sz > body_len - offset) return kNoAnswer;
        c = compare_bytes(body + offset, sz, f.p, f.n);
        offset += sz;
      } else {
        return kNoAnswer;
      }
      if (c != 0) return f.desc ? -c : c;
    }
    // Every compared column equal, but more key columns than the header
    // holds only ends the comparison when the key was laid out whole.
    if (cut_ && i == n_) return kNoAnswer;
    return tie_ < 0 ? -1 : tie_ > 0 ? 1 : 0;
  }

  // compare_int for a key of integers only, laid out whole: no column's
  // kind to ask, and the tie's answer ready. An integer index (a rowid
  // after an integer column) is probed a dozen times a seek.
  //
  // Nearly every probe is decided by the first column: it is compared in
  // line, and only an entry equal there goes on to the others, out of
  // line, so that the search loop around the probe keeps its state in
  // registers.
  //
  // What is inlined takes the address of nothing: a value a call out of
  // line wrote through a pointer would live in memory, and the search loop
  // around the probe would store it there on every probe.
  //
  // `kOnPage`: the payload is one compare3_as promises. A header no longer
  // than it is then below 0x80, and the first value's four bytes read back
  // from its end start at the byte before the payload at the earliest,
  // which the page holds: those two tests fall away, the answers do not
  // change.
  template <bool kOnPage = false>
  [[gnu::always_inline]] int compare_ints(const uint8_t* p, size_t len) const {
    if (!kOnPage && len < 2) return kNoAnswer;
    const size_t header = p[0];
    if (header < 2 || (!kOnPage && header >= 0x80) || header > len) return kNoAnswer;
    // An integer of one to four bytes is read in line (the key has a
    // column: ints_only).
    if (const size_t st = p[1]; st - 1 < 4 && (kOnPage || header + st >= 4)) [[likely]] {
      // Tested as the end it reads from: one sum serves both.
      const size_t past = header + st;
      if (past > len) return kNoAnswer;
      const int64_t v = read_small_serial_integer(p + past, static_cast<unsigned>(st));
      const Field& f = fields_[0];
      if (v != f.i) return (v < f.i) != f.desc ? -1 : 1;
      // An index on a column of few values (a kind, a count, a term) holds
      // runs of entries equal on it longer than a page: there the columns
      // after it (a count, the rowid) decide every probe, read in line as
      // long as each is as short or a constant 0 or 1.
      const size_t cols = header - 1 < n_ ? header - 1 : n_;
      ShortIntColumns rest(p, len, 1, p + past);
      const int c = compare_short_int_columns(rest, cols, [this](size_t i, int64_t w) __attribute__((always_inline)) {
        const Field& g = fields_[i];
        return w == g.i ? 0 : (w < g.i) != g.desc ? -1 : 1;
      });
      if (c != kShortIntStop) return c != 0 ? c : tie3_;
      // Another kind of column: walked again from the second one, out of
      // line, so that the walk's place need not outlive the loop.
      return compare_ints_after(p, header, 1, p + header + st, p + len);
    }
    return compare_ints_rest(p, len, header);
  }
  // compare_ints for a first column of another width, or no column.
  [[gnu::noinline]] int compare_ints_rest(const uint8_t* p, size_t len, size_t header) const {
    if (n_ == 0) return tie3_;
    const uint8_t* body = p + header;
    const uint8_t* const end = p + len;
    int64_t v;
    if (!read_integer_field(p[1], body, end, v)) return kNoAnswer;
    const Field& f = fields_[0];
    if (v != f.i) return (v < f.i) != f.desc ? -1 : 1;
    return compare_ints_after(p, header, 1, body, end);
  }
  // compare_ints from column `from` on, the ones before it equal and under
  // one-byte serial types; `body` is where its value lies.
  [[gnu::noinline]] int compare_ints_after(const uint8_t* p, size_t header, size_t from, const uint8_t* body,
                                           const uint8_t* end) const {
    const size_t cols = header - 1 < n_ ? header - 1 : n_;
    for (size_t i = from; i < cols; ++i) {
      int64_t v;
      if (!read_integer_field(p[1 + i], body, end, v)) return kNoAnswer;
      const Field& f = fields_[i];
      if (v != f.i) return (v < f.i) != f.desc ? -1 : 1;
    }
    return tie3_;
  }

  // Bytewise, the shorter first on a tie. Whole words are compared, the
  // last one overlapping the one before it (the bytes they share are equal
  // by then), so a short text costs one or two loads a side and no loop.
  [[gnu::always_inline]] static int compare_bytes(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
    const size_t m = an < bn ? an : bn;
    uint64_t x, y;
    if (m >= 8) {
      size_t i = 0;
      for (; i + 8 < m; i += 8) {
        x = load_be64(a + i);
        y = load_be64(b + i);
        if (x != y) return x < y ? -1 : 1;
      }
      x = load_be64(a + m - 8);
      y = load_be64(b + m - 8);
    } else if (m >= 4) {
      x = uint64_t{load_be32(a)} << 32 | load_be32(a + m - 4);
      y = uint64_t{load_be32(b)} << 32 | load_be32(b + m - 4);
    } else if (m != 0) {
      // One to three bytes as three: the first, the middle and the last.
      x = uint64_t{a[0]} << 16 | uint64_t{a[m >> 1]} << 8 | a[m - 1];
      y = uint64_t{b[0]} << 16 | uint64_t{b[m >> 1]} << 8 | b[m - 1];
    } else {
      x = y = 0;
    }
    if (x != y) return x < y ? -1 : 1;
    return (an > bn) - (an < bn);
  }
  // NOCASE as collate_text defines it: ASCII letters folded to lower case,
  // every other byte (non-ASCII ones too) as it is, compared unsigned; a
  // NUL both texts share ends the comparison, and then, as on a tie, the
  // shorter text is smaller. Whole words are folded and compared as
  // compare_bytes compares them (folding keeps the bytes they share
  // equal); from a word holding a NUL on, bytes one at a time.
  [[gnu::always_inline]] static int compare_nocase(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
    const size_t m = an < bn ? an : bn;
    size_t i = 0;
    uint64_t x, y;
    if (m >= 8) {
      for (; i + 8 < m; i += 8) {
        x = load_be64(a + i);
        y = load_be64(b + i);
        if (has_zero_byte(x) || has_zero_byte(y)) return compare_nocase_from(a, an, b, bn, i);
        if (x == y) continue;
        x = fold_ascii_upper(x);
        y = fold_ascii_upper(y);
        if (x != y) return x < y ? -1 : 1;
      }
      i = m - 8;
      x = load_be64(a + i);
      y = load_be64(b + i);
    } else if (m >= 4) {
      x = uint64_t{load_be32(a)} << 32 | load_be32(a + m - 4);
      y = uint64_t{load_be32(b)} << 32 | load_be32(b + m - 4);
    } else {
      return compare_nocase_from(a, an, b, bn, 0);
    }
    if (has_zero_byte(x) || has_zero_byte(y)) return compare_nocase_from(a, an, b, bn, i);
    x = fold_ascii_upper(x);
    y = fold_ascii_upper(y);
    if (x != y) return x < y ? -1 : 1;
    return (an > bn) - (an < bn);
  }
  // compare_nocase byte by byte from `i` on, the bytes before it equal
  // once folded and none of them NUL.
  static int compare_nocase_from(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, size_t i) {
    const size_t m = an < bn ? an : bn;
    for (; i < m; ++i) {
      unsigned x = a[i], y = b[i];
      if (x - 'A' < 26u) x += 32;
      if (y - 'A' < 26u) y += 32;
      if (x != y) return x < y ? -1 : 1;
      if (x == 0) break;
    }
    return (an > bn) - (an < bn);
  }
  static constexpr uint64_t kBytes01 = 0x0101010101010101ull;
  static constexpr uint64_t kBytes80 = 0x8080808080808080ull;
  [[gnu::always_inline]] static bool has_zero_byte(uint64_t v) { return ((v - kBytes01) & ~v & kBytes80) != 0; }
  // 'A' to 'Z' in every byte become 'a' to 'z'. Each byte's low seven bits
  // plus 0x3f reach 0x80 from 'A' on, plus 0x25 from past 'Z' on, with no
  // carry into the next byte; a byte with its top bit set is no letter.
  [[gnu::always_inline]] static uint64_t fold_ascii_upper(uint64_t v) {
    const uint64_t low = v & ~kBytes80;
    const uint64_t from_a = low + 0x3f * kBytes01, past_z = low + 0x25 * kBytes01;
    const uint64_t upper = from_a & ~past_z & ~v & kBytes80;
    return v | (upper >> 2);
  }
  // One load and a byte swap each, spelled out: the byte-by-byte readers
  // of coding.h are not always fused into one load once inlined into a
  // search loop, which then pays eight loads per word.
  [[gnu::always_inline]] static uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  [[gnu::always_inline]] static uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
  }

  Field fields_[kMaxFields];
  std::weak_ordering tie_;
  int tie3_ = 0;  // tie_ as -1, 0 or 1
  uint8_t n_ = 0;
  bool cut_ = false;
  bool ints_ = false;  // every field an integer, none cut
  bool other_ = false;  // a field of Kind::Other
  bool lead_bytes_ = false;  // the first field a text under BINARY or NOCASE, or a blob
  bool lead_null_ = false;  // the first field NULL
  size_t lead_odd_ = 0;  // 1 when that field is a text: the low bit of its serial types
  uint64_t lead_word_ = 0;  // a blob's or BINARY text's first eight bytes, big-endian, when it has as many
};

inline ProbeKey::ProbeKey(std::span<const ValueRef> key, std::span<const KeyInfo> key_info, std::weak_ordering tie_breaker)
    : tie_(tie_breaker), tie3_(tie_breaker < 0 ? -1 : tie_breaker > 0 ? 1 : 0) {
  const size_t n = key.size() < key_info.size() ? key.size() : key_info.size();
  n_ = static_cast<uint8_t>(n < kMaxFields ? n : kMaxFields);
  cut_ = n > kMaxFields;
  ints_ = !cut_ && n_ != 0;
  for (size_t i = 0; i < n_; ++i) {
    Field& f = fields_[i];
    const ValueRef& k = key[i];
    f.desc = key_info[i].sort_order == SortOrder::Desc;
    if (!k.is_integer()) ints_ = false;
    if (k.is_integer()) {
      f.kind = Kind::Int;
      f.n = 0;
      f.i = k.as_integer();
    } else if (k.is_text() && key_info[i].collation.kind == CollationSeq::Kind::NoCase) {
      f.kind = Kind::NoCaseText;
      f.p = reinterpret_cast<const uint8_t*>(k.as_text().data());
      f.n = k.as_text().size();
      if (i == 0) lead_bytes_ = true, lead_odd_ = 1;
    } else if (k.is_text() && key_info[i].collation.kind == CollationSeq::Kind::Binary) {
      f.kind = Kind::Text;
      f.p = reinterpret_cast<const uint8_t*>(k.as_text().data());
      f.n = k.as_text().size();
      if (i == 0) {
        lead_bytes_ = true, lead_odd_ = 1;
        if (f.n >= 8) lead_word_ = load_be64(f.p);
      }
    } else if (k.is_blob()) {
      f.kind = Kind::Blob;
      f.p = k.as_blob().data();
      f.n = k.as_blob().size();
      if (i == 0) {
        lead_bytes_ = true;
        if (f.n >= 8) lead_word_ = load_be64(f.p);
      }
    } else if (k.is_null()) {
      f.kind = Kind::Null;
      f.n = 0;
      f.i = 0;
      if (i == 0) lead_null_ = true;
    } else {
      f.kind = Kind::Other;
      f.n = 0;
      f.i = 0;
      other_ = true;
    }
  }
}

}  // namespace quarn_core
