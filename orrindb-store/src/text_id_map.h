#pragma once
// A map from text to a 64-bit id that holds its entries flat: each text
// packed end to end in blocks after its length and before its id, and a
// table of 32-bit text places probed linearly. The store's term and
// vocabulary caches hold every term of the file and every token met, a
// large memory's hundreds of thousands; as node-based maps with a string
// per node they took twice the memory they take here, and were most of
// what a store adds to the memory of the writes it makes.
//
// A text's id is held in 31 bits beside it: ids are counters and rowids,
// far below 2^31 in any file we make, so an id that does not fit (a
// negative one, or one of 2^31 - 1 and up) is marked and kept in a side
// table instead of widening every entry. The 32nd bit says whether the
// entry was met again since it was added (mark), which a cache generation
// uses to keep, when it ages, only the entries that came back. The probe table holds the places
// themselves, not numbers of entries kept in a list of their own: that list
// took 8 bytes a text on top of the table's 4 and was one more load on
// every probe.
//
// Blocks are never moved, so a text's view stays valid until the map is
// destroyed (erasing keeps the bytes of the text; the caches erase only
// the few new entries of a write that could not be kept). The probe table
// grows without copying the texts, and only it is rebuilt when it grows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn_common/bloom_bits.h"

namespace orrindb_store {

class TextIdMap {
 public:
  TextIdMap() = default;
  TextIdMap(const TextIdMap&) = delete;
  TextIdMap& operator=(const TextIdMap&) = delete;
  TextIdMap(TextIdMap&&) noexcept = default;
  TextIdMap& operator=(TextIdMap&&) noexcept = default;

  std::optional<int64_t> find(std::string_view text) const;
  // As find, and a text held is marked met again.
  std::optional<int64_t> find_marking(std::string_view text);
  bool contains(std::string_view text) const { return find(text).has_value(); }
  // Adds (text, id); a text already held keeps its id. Whether it was added.
  bool emplace(std::string_view text, int64_t id);
  // A held text's place in the map: 4 bytes where a view of the text takes
  // 16, for a list of texts kept beside the map (the write road's new terms
  // and tokens of a batch). It names the same text and id for the life of
  // the map, also once the text is erased (its id then no longer promised)
  // and in the map it is moved to.
  using Place = uint32_t;
  static constexpr Place kNoPlace = UINT32_MAX;
  // As emplace, and the place of the text held (the one held before, with
  // its own id, when it was); kNoPlace when the map can take no more.
  Place emplace_place(std::string_view text, int64_t id);
  std::string_view text_at(Place at) const { return text_of(at); }
  int64_t id_at_place(Place at) const { return id_at(at); }
  // The text and the id at a place, read at once.
  std::pair<std::string_view, int64_t> entry_at(Place at) const {
    const std::string_view text = text_of(at);
    uint32_t id;
    std::memcpy(&id, text.data() + text.size(), kIdBytes);
    id &= ~kMetBit;
    return {text, id != kWideId ? id : wide_id(at)};
  }
  // Gives the text at a place, held, the id: no hash and no probe. Its
  // mark stays.
  void assign_at(Place at, int64_t id) { set_id(at, id); }
  // Marks the text at a place, held, met again. An entry's mark stays
  // through assign_at and insert_or_assign, and goes with its erasure.
  void mark(Place at) {
    char* bytes = texts_[at >> kOffsetBits].get() + id_offset(at);
    uint32_t v;
    std::memcpy(&v, bytes, kIdBytes);
    if (v & kMetBit) return;
    v |= kMetBit;
    std::memcpy(bytes, &v, kIdBytes);
    ++marked_;
  }
  // The entries marked.
  size_t marked() const { return marked_; }
  // As emplace, and the map's own copy of the text, which stays where it is
  // for the life of the map (also once erased); nothing when the map can
  // take no more.
  std::optional<std::string_view> emplace_held(std::string_view text, int64_t id);
  // Adds (text, id), or gives a text already held the id.
  void insert_or_assign(std::string_view text, int64_t id);
  void erase(std::string_view text);
  // Room for n entries, and for an eighth more, without growing the probe
  // table.
  void reserve(size_t n);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A probe table no longer than the entries held need, for a map that
  // takes few more (a cache's older generation).
  void shrink_to_fit();
  // The bytes the map holds: its text blocks and its probe table.
  size_t bytes() const;

  // Every (text, id), in no promised order; the views live as long as the map.
  template <class F>
  void for_each(F&& visit) const {
    for (const uint32_t at : slots_) {
      if (at != kEmpty) visit(text_of(at), id_at(at));
    }
  }
  // Every (text, id, whether marked), in no promised order.
  template <class F>
  void for_each_marked(F&& visit) const {
    for (const uint32_t at : slots_) {
      if (at != kEmpty) visit(text_of(at), id_at(at), marked_at(at));
    }
  }

 private:
  // A text's place: text block << kOffsetBits | offset in it. There its
  // length leads (a varint, one byte for any token) and its id follows.
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static_assert(kNoPlace == kEmpty, "no place is the probe table's empty mark");
  static constexpr uint32_t kMetBit = uint32_t{1} << 31;
  static constexpr uint32_t kWideId = kMetBit - 1;
  static constexpr size_t kIdBytes = 4;
  // Small blocks: a cache generation's last block is half empty on
  // average, and a store keeps four generations; 64 KiB blocks left a
  // store with a few terms holding a quarter of a MiB of them, and 16 KiB
  // ones a generation of a thousand terms (16 KiB of them) in two blocks.
  // The places' 32 bits address the same 4 GiB of text whatever the size.
  static constexpr unsigned kOffsetBits = 11;
  static constexpr size_t kTextBlock = size_t{1} << kOffsetBits;
  static constexpr size_t kMaxTextBlocks = size_t{1} << (32 - kOffsetBits);
  static constexpr size_t kMaxLengthBytes = 5;  // a varint of 32 bits

  std::string_view text_of(uint32_t at) const {
    const char* block = texts_[at >> kOffsetBits].get();
    const auto* p = reinterpret_cast<const unsigned char*>(block + (at & (kTextBlock - 1)));
    size_t len = *p & 0x7f;
    for (unsigned shift = 7; *p++ & 0x80; shift += 7) len |= size_t{*p & 0x7fu} << shift;
    return {reinterpret_cast<const char*>(p), len};
  }
  // Where the id of the text at `at` is written: just past the text.
  size_t id_offset(uint32_t at) const {
    const std::string_view text = text_of(at);
    return static_cast<size_t>(text.data() + text.size() - texts_[at >> kOffsetBits].get());
  }
  int64_t id_at(uint32_t at) const {
    uint32_t id;
    std::memcpy(&id, texts_[at >> kOffsetBits].get() + id_offset(at), kIdBytes);
    id &= ~kMetBit;
    return id != kWideId ? id : wide_id(at);
  }
  bool marked_at(uint32_t at) const {
    uint32_t id;
    std::memcpy(&id, texts_[at >> kOffsetBits].get() + id_offset(at), kIdBytes);
    return (id & kMetBit) != 0;
  }
  int64_t wide_id(uint32_t at) const;
  // The 31 bits `id` is held in beside the text at `at`; a wide id is kept
  // aside.
  uint32_t narrow_id(uint32_t at, int64_t id);
  void set_id(uint32_t at, int64_t id);

  // The slot a hash starts its probe at: its high bits scaled to the
  // table, which need not be a power of two long.
  size_t home(size_t hash) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }
  size_t next(size_t s) const { return s + 1 == slots_.size() ? 0 : s + 1; }
  // The slot holding the place of `text`, or the empty slot where it would go.
  size_t probe(std::string_view text, size_t hash) const;
  // The place of `text`, added with `id` when not held (`added` says so);
  // kEmpty when the map is full and does not hold it. One hash and one
  // probe for both of the map's ways of adding.
  uint32_t find_or_add(std::string_view text, int64_t id, bool& added);
  // The place of a copy of `text` with `id`; none when the text blocks are
  // used up.
  std::optional<uint32_t> store_text(std::string_view text, int64_t id);
  // A probe table of `n` slots holding the texts held now.
  void rebuild_slots(size_t n);
  void grow_slots(size_t wanted);

  std::vector<std::unique_ptr<char[]>> texts_;
  size_t text_room_ = 0;  // free bytes at the end of the last shared text block
  size_t text_block_ = 0;  // the last shared text block
  size_t text_used_ = 0;  // bytes used in the last shared text block
  std::vector<uint32_t> slots_;  // text places, or kEmpty; empty or at least 16 long
  std::unordered_map<uint32_t, int64_t> big_ids_;  // by text place, the ids marked kWideId
  size_t size_ = 0;
  size_t marked_ = 0;
};

// The texts a cache let go of, as bits: whether a text may be one of them
// (a few in a hundred that are not say yes; none that are says no). The
// term cache forgets most terms, and every new term it lacks was looked up
// in the file in case it was a forgotten one, about 8,000 instructions a
// new term; asked first, this spares the look-up of nearly all new ones
// for a byte a forgotten term. It grows in parts of twice the room of the
// last, each filled to its room: one table sized for the largest memory
// would cost a small one as much.
class TextFilter {
 public:
  void add(std::string_view text);
  bool may_hold(std::string_view text) const;
  bool empty() const { return parts_.empty(); }

 private:
  static constexpr size_t kFirstRoom = 4096;  // texts; a power of two
  static constexpr size_t kBitsPerText = 8;
  static constexpr unsigned kProbes = 5;
  struct Part {
    quarn_common::BloomBits bits;  // room * kBitsPerText of them
    size_t room = 0;
    size_t held = 0;
  };
  std::vector<Part> parts_;
};

}  // namespace orrindb_store
