#pragma once
// A map from text to a 64-bit id that holds its entries flat: the texts
// packed end to end in blocks, each after its length, one 8-byte entry per
// text in blocks of entries, and a table of 32-bit entry numbers probed
// linearly. The store's term and vocabulary caches hold every term of the
// file and every token met, a large memory's hundreds of thousands; as
// node-based maps with a string per node they took twice the memory they
// take here, and were most of what a store adds to the memory of the
// writes it makes.
//
// An entry holds the place of its text and its id in 32 bits each: ids are
// counters and rowids, far below 2^32 in any file we make, so an id that
// does not fit (a negative one, or one of 2^32 - 1 and up) is marked and
// kept in a side table instead of widening every entry.
//
// Blocks are never moved, so a text's view stays valid until the map is
// destroyed (erasing keeps the bytes of the text; the caches erase only
// the few new entries of a write that could not be kept). Entries and the
// probe table grow without copying the texts, and only the probe table is
// rebuilt when it grows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orrindb_store {

class TextIdMap {
 public:
  TextIdMap() = default;
  TextIdMap(const TextIdMap&) = delete;
  TextIdMap& operator=(const TextIdMap&) = delete;
  TextIdMap(TextIdMap&&) noexcept = default;
  TextIdMap& operator=(TextIdMap&&) noexcept = default;

  std::optional<int64_t> find(std::string_view text) const;
  bool contains(std::string_view text) const { return find(text).has_value(); }
  // Adds (text, id); a text already held keeps its id. Whether it was added.
  bool emplace(std::string_view text, int64_t id);
  // Adds (text, id), or gives a text already held the id.
  void insert_or_assign(std::string_view text, int64_t id);
  void erase(std::string_view text);
  // Room for n entries without growing the probe table.
  void reserve(size_t n);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Every (text, id), in no promised order; the views live as long as the map.
  template <class F>
  void for_each(F&& visit) const {
    for (uint32_t i = 0; i < size_; ++i) {
      visit(text_of(entry(i)), id_of(i));
    }
  }

 private:
  // Eight bytes: the caches hold hundreds of thousands, and the text's
  // length and a 64-bit id took another eight. The length leads the text
  // in its block (a varint, one byte for any token).
  struct Entry {
    uint32_t at;  // text block << kOffsetBits | offset in it
    uint32_t id;  // the id, or kWideId when big_ids_ holds it
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kWideId = UINT32_MAX;
  static constexpr size_t kEntriesPerBlock = 1024;
  // Small blocks: a cache generation's last block is half empty on
  // average, and a store keeps four generations; 64 KiB blocks left a
  // store with a few terms holding a quarter of a MiB of them.
  static constexpr unsigned kOffsetBits = 14;
  static constexpr size_t kTextBlock = size_t{1} << kOffsetBits;
  static constexpr size_t kMaxTextBlocks = size_t{1} << (32 - kOffsetBits);
  static constexpr size_t kMaxLengthBytes = 5;  // a varint of 32 bits

  std::string_view text_of(const Entry& e) const {
    const char* block = texts_[e.at >> kOffsetBits].get();
    const auto* p = reinterpret_cast<const unsigned char*>(block + (e.at & (kTextBlock - 1)));
    size_t len = *p & 0x7f;
    for (unsigned shift = 7; *p++ & 0x80; shift += 7) len |= size_t{*p & 0x7fu} << shift;
    return {reinterpret_cast<const char*>(p), len};
  }
  int64_t id_of(uint32_t i) const {
    const uint32_t id = entry(i).id;
    if (id != kWideId) return id;
    const auto it = big_ids_.find(i);
    return it == big_ids_.end() ? 0 : it->second;
  }
  void set_id(uint32_t i, int64_t id);

  const Entry& entry(uint32_t i) const { return entries_[i / kEntriesPerBlock][i % kEntriesPerBlock]; }
  Entry& entry(uint32_t i) { return entries_[i / kEntriesPerBlock][i % kEntriesPerBlock]; }
  // The slot holding the entry of `text`, or the empty slot where it would go.
  size_t probe(std::string_view text, size_t hash) const;
  // The number of the entry of `text`, added with `id` when not held
  // (`added` says so); kEmpty when the map is full and does not hold it.
  // One hash and one probe for both of the map's ways of adding.
  uint32_t find_or_add(std::string_view text, int64_t id, bool& added);
  // The slot holding entry number i (which must be held).
  size_t slot_of(uint32_t i) const;
  // The place of a copy of `text`; none when the text blocks are used up.
  std::optional<uint32_t> store_text(std::string_view text);
  void grow_slots(size_t wanted);

  std::vector<std::unique_ptr<Entry[]>> entries_;
  std::vector<std::unique_ptr<char[]>> texts_;
  size_t text_room_ = 0;  // free bytes at the end of the last shared text block
  size_t text_block_ = 0;  // the last shared text block
  size_t text_used_ = 0;  // bytes used in the last shared text block
  std::vector<uint32_t> slots_;  // entry numbers; a power of two long, or empty
  std::unordered_map<uint32_t, int64_t> big_ids_;  // by entry number, the ids marked kWideId
  uint32_t size_ = 0;
};

}  // namespace orrindb_store
