#include "orrindb-store/src/text_id_map.h"

#include <bit>
#include <cstring>

namespace orrindb_store {
namespace {

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

uint64_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

uint64_t mix(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 31);
}

// Terms and tokens are short: a word at a time, the last few bytes read as
// two overlapping words or three single bytes, with no call out. The
// library's byte hash was a sixth of a grain's look-ups. The slot is taken
// from the low bits, so the last step folds the high ones down.
size_t hash_of(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  for (; n > 8; p += 8, n -= 8) h = mix(h, load64(p));
  uint64_t tail;
  if (n == 8) {
    tail = load64(p);
  } else if (n >= 4) {
    tail = load32(p) << 32 | load32(p + n - 4);
  } else if (n > 0) {
    const auto b = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    tail = b(0) << 16 | b(n / 2) << 8 | b(n - 1);
  } else {
    tail = 0;
  }
  h = mix(h, tail) * 0x94d049bb133111ebull;
  return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

size_t TextIdMap::probe(std::string_view text, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const uint32_t i = slots_[s];
    if (i == kEmpty) return s;
    if (text_of(entry(i)) == text) return s;
  }
}

size_t TextIdMap::slot_of(uint32_t i) const {
  const Entry& e = entry(i);
  const size_t mask = slots_.size() - 1;
  size_t s = hash_of(text_of(e)) & mask;
  while (slots_[s] != i) s = (s + 1) & mask;
  return s;
}

std::optional<int64_t> TextIdMap::find(std::string_view text) const {
  if (size_ == 0) return std::nullopt;
  const uint32_t i = slots_[probe(text, hash_of(text))];
  if (i == kEmpty) return std::nullopt;
  return id_of(i);
}

void TextIdMap::set_id(uint32_t i, int64_t id) {
  if (id >= 0 && id < kWideId) {
    if (entry(i).id == kWideId) big_ids_.erase(i);
    entry(i).id = static_cast<uint32_t>(id);
    return;
  }
  big_ids_.insert_or_assign(i, id);
  entry(i).id = kWideId;
}

std::optional<uint32_t> TextIdMap::store_text(std::string_view text) {
  if (text.size() > UINT32_MAX) return std::nullopt;
  unsigned char head[kMaxLengthBytes];
  size_t head_len = 0;
  for (size_t len = text.size();; len >>= 7) {
    head[head_len++] = static_cast<unsigned char>((len & 0x7f) | (len > 0x7f ? 0x80 : 0));
    if (len <= 0x7f) break;
  }
  const size_t size = head_len + text.size();
  auto copy_to = [&](char* at) {
    std::memcpy(at, head, head_len);
    if (!text.empty()) std::memcpy(at + head_len, text.data(), text.size());
  };
  if (size > kTextBlock / 4) {
    // A long text gets a block of its own, and the shared block keeps its room.
    if (texts_.size() >= kMaxTextBlocks) return std::nullopt;
    auto& block = texts_.emplace_back(std::make_unique_for_overwrite<char[]>(size));
    copy_to(block.get());
    return static_cast<uint32_t>((texts_.size() - 1) << kOffsetBits);
  }
  if (text_room_ < size) {
    if (texts_.size() >= kMaxTextBlocks) return std::nullopt;
    texts_.emplace_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
    text_block_ = texts_.size() - 1;
    text_used_ = 0;
    text_room_ = kTextBlock;
  }
  const auto at = static_cast<uint32_t>(text_block_ << kOffsetBits | text_used_);
  copy_to(texts_[text_block_].get() + text_used_);
  text_used_ += size;
  text_room_ -= size;
  return at;
}

void TextIdMap::grow_slots(size_t wanted) {
  // At most three quarters full: linear probing's runs stay short.
  size_t n = slots_.empty() ? 16 : slots_.size();
  while (n - n / 4 < wanted) n *= 2;
  if (n == slots_.size()) return;
  std::vector<uint32_t> slots(n, kEmpty);
  const size_t mask = n - 1;
  for (uint32_t i = 0; i < size_; ++i) {
    const Entry& e = entry(i);
    size_t s = hash_of(text_of(e)) & mask;
    while (slots[s] != kEmpty) s = (s + 1) & mask;
    slots[s] = i;
  }
  slots_ = std::move(slots);
}

void TextIdMap::reserve(size_t n) {
  if (n > kEmpty - 1) n = kEmpty - 1;
  grow_slots(n);
  const size_t blocks = (n + kEntriesPerBlock - 1) / kEntriesPerBlock;
  entries_.reserve(blocks);
}

uint32_t TextIdMap::find_or_add(std::string_view text, int64_t id, bool& added) {
  added = false;
  // Entry numbers are 32-bit, and one is the empty mark: a map this full
  // (billions of texts), or whose 4 GiB of text places are used up, takes
  // no more, and its owner asks the file again.
  const bool full = size_ >= kEmpty - 1;
  if (!full) grow_slots(size_t{size_} + 1);
  const size_t hash = hash_of(text);
  const size_t s = probe(text, hash);
  if (slots_[s] != kEmpty) return slots_[s];
  if (full) return kEmpty;
  const auto at = store_text(text);
  if (!at) return kEmpty;
  const uint32_t i = size_;
  if (i % kEntriesPerBlock == 0) entries_.emplace_back(std::make_unique_for_overwrite<Entry[]>(kEntriesPerBlock));
  entry(i) = Entry{*at, 0};
  set_id(i, id);
  slots_[s] = i;
  ++size_;
  added = true;
  return i;
}

bool TextIdMap::emplace(std::string_view text, int64_t id) {
  bool added = false;
  (void)find_or_add(text, id, added);
  return added;
}

void TextIdMap::insert_or_assign(std::string_view text, int64_t id) {
  bool added = false;
  if (const uint32_t i = find_or_add(text, id, added); i != kEmpty && !added) set_id(i, id);
}

void TextIdMap::erase(std::string_view text) {
  if (size_ == 0) return;
  size_t hole = probe(text, hash_of(text));
  const uint32_t gone = slots_[hole];
  if (gone == kEmpty) return;
  // The last entry moves into the place of the erased one.
  const uint32_t last = size_ - 1;
  if (entry(gone).id == kWideId) big_ids_.erase(gone);
  if (gone != last) {
    slots_[slot_of(last)] = gone;
    entry(gone) = entry(last);
    if (const auto it = big_ids_.find(last); it != big_ids_.end()) {
      const int64_t id = it->second;
      big_ids_.erase(it);
      big_ids_.insert_or_assign(gone, id);
    }
  }
  --size_;
  if (size_ % kEntriesPerBlock == 0) entries_.pop_back();
  // Backward-shift deletion: every entry after the hole in its run moves
  // up when the hole lies between its home slot and where it sits.
  const size_t mask = slots_.size() - 1;
  for (size_t s = (hole + 1) & mask;; s = (s + 1) & mask) {
    const uint32_t i = slots_[s];
    if (i == kEmpty) break;
    const Entry& e = entry(i);
    const size_t home = hash_of(text_of(e)) & mask;
    if (((s - home) & mask) >= ((s - hole) & mask)) {
      slots_[hole] = i;
      hole = s;
    }
  }
  slots_[hole] = kEmpty;
}

}  // namespace orrindb_store
