#include "orrindb-store/src/text_id_map.h"

#include <algorithm>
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
// from the high bits (home()), which the last multiply mixes best; the
// fold brings them to the low ones too.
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

// Whether a table of `slots` may hold `n` texts: at most three quarters
// full, so that linear probing's runs stay short.
bool holds(size_t slots, size_t n) { return n <= slots - slots / 4; }

}  // namespace

size_t TextIdMap::probe(std::string_view text, size_t hash) const {
  for (size_t s = home(hash);; s = next(s)) {
    const uint32_t at = slots_[s];
    if (at == kEmpty || text_of(at) == text) return s;
  }
}

int64_t TextIdMap::wide_id(uint32_t at) const {
  const auto it = big_ids_.find(at);
  return it == big_ids_.end() ? 0 : it->second;
}

uint32_t TextIdMap::narrow_id(uint32_t at, int64_t id) {
  if (id >= 0 && id < kWideId) return static_cast<uint32_t>(id);
  big_ids_.insert_or_assign(at, id);
  return kWideId;
}

void TextIdMap::set_id(uint32_t at, int64_t id) {
  char* bytes = texts_[at >> kOffsetBits].get() + id_offset(at);
  uint32_t old;
  std::memcpy(&old, bytes, kIdBytes);
  if ((old & ~kMetBit) == kWideId) big_ids_.erase(at);
  const uint32_t narrow = narrow_id(at, id) | (old & kMetBit);
  std::memcpy(bytes, &narrow, kIdBytes);
}

std::optional<int64_t> TextIdMap::find(std::string_view text) const {
  if (size_ == 0) return std::nullopt;
  const uint32_t at = slots_[probe(text, hash_of(text))];
  if (at == kEmpty) return std::nullopt;
  return id_at(at);
}

std::optional<int64_t> TextIdMap::find_marking(std::string_view text) {
  if (size_ == 0) return std::nullopt;
  const uint32_t at = slots_[probe(text, hash_of(text))];
  if (at == kEmpty) return std::nullopt;
  // The id sits just past the text, which is the one looked for: past its
  // length's varint and its bytes, with no decoding.
  size_t head = 1;
  for (size_t len = text.size(); len > 0x7f; len >>= 7) ++head;
  char* bytes = texts_[at >> kOffsetBits].get() + (at & (kTextBlock - 1)) + head + text.size();
  uint32_t v;
  std::memcpy(&v, bytes, kIdBytes);
  if (!(v & kMetBit)) {
    v |= kMetBit;
    std::memcpy(bytes, &v, kIdBytes);
    ++marked_;
  }
  v &= ~kMetBit;
  return v != kWideId ? v : wide_id(at);
}

std::optional<uint32_t> TextIdMap::store_text(std::string_view text, int64_t id) {
  if (text.size() > UINT32_MAX) return std::nullopt;
  unsigned char head[kMaxLengthBytes];
  size_t head_len = 0;
  for (size_t len = text.size();; len >>= 7) {
    head[head_len++] = static_cast<unsigned char>((len & 0x7f) | (len > 0x7f ? 0x80 : 0));
    if (len <= 0x7f) break;
  }
  const size_t size = head_len + text.size() + kIdBytes;
  auto copy_to = [&](char* to, uint32_t at) {
    std::memcpy(to, head, head_len);
    if (!text.empty()) std::memcpy(to + head_len, text.data(), text.size());
    const uint32_t narrow = narrow_id(at, id);
    std::memcpy(to + head_len + text.size(), &narrow, kIdBytes);
    return at;
  };
  if (size > kTextBlock / 4) {
    // A long text gets a block of its own, and the shared block keeps its room.
    if (texts_.size() >= kMaxTextBlocks) return std::nullopt;
    auto& block = texts_.emplace_back(std::make_unique_for_overwrite<char[]>(size));
    return copy_to(block.get(), static_cast<uint32_t>((texts_.size() - 1) << kOffsetBits));
  }
  if (text_room_ < size) {
    if (texts_.size() >= kMaxTextBlocks) return std::nullopt;
    texts_.emplace_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
    text_block_ = texts_.size() - 1;
    text_used_ = 0;
    text_room_ = kTextBlock;
  }
  const auto at = copy_to(texts_[text_block_].get() + text_used_,
                          static_cast<uint32_t>(text_block_ << kOffsetBits | text_used_));
  text_used_ += size;
  text_room_ -= size;
  return at;
}

void TextIdMap::rebuild_slots(size_t n) {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(n, kEmpty);
  for (const uint32_t at : old) {
    if (at == kEmpty) continue;
    size_t s = home(hash_of(text_of(at)));
    while (slots_[s] != kEmpty) s = next(s);
    slots_[s] = at;
  }
}

void TextIdMap::grow_slots(size_t wanted) {
  if (!slots_.empty() && holds(slots_.size(), wanted)) return;
  // By half again rather than double: a table made for a generation's
  // limit is only outgrown by its last batch.
  size_t n = std::max<size_t>(16, slots_.size());
  while (!holds(n, wanted)) n += n / 2;
  rebuild_slots(n);
}

void TextIdMap::reserve(size_t n) {
  if (n > kEmpty - 1) n = kEmpty - 1;
  // Two thirds full at n: three quarters, the most it holds, leaves an
  // eighth of n more.
  const size_t slots = std::max<size_t>(16, n + n / 2);
  if (slots > slots_.size()) rebuild_slots(slots);
}

void TextIdMap::shrink_to_fit() {
  // Two thirds full, as a reserved table is at its count: the older
  // generation is probed for every text the current one lacks, most of
  // them new, and a fuller table makes those misses longer.
  const size_t slots = std::max<size_t>(16, size_ + size_ / 2);
  if (slots < slots_.size()) {
    rebuild_slots(slots);
    slots_.shrink_to_fit();
  }
}

size_t TextIdMap::bytes() const {
  size_t n = slots_.capacity() * sizeof(uint32_t) + texts_.capacity() * sizeof(texts_[0]);
  for (size_t b = 0; b < texts_.size(); ++b) {
    // A shared block is full size; a long text's block holds just it. Each
    // block starts with a text.
    const auto first = static_cast<uint32_t>(b << kOffsetBits);
    const size_t own = id_offset(first) + kIdBytes;
    n += own > kTextBlock / 4 ? own : kTextBlock;
  }
  return n;
}

uint32_t TextIdMap::find_or_add(std::string_view text, int64_t id, bool& added) {
  added = false;
  // A table of 2^32 - 1 texts, or whose 4 GiB of text places are used up,
  // takes no more (one place is the empty mark), and its owner asks the
  // file again.
  const bool full = size_ >= kEmpty - 1;
  if (!full) grow_slots(size_ + 1);
  const size_t s = probe(text, hash_of(text));
  if (slots_[s] != kEmpty) return slots_[s];
  if (full) return kEmpty;
  const auto at = store_text(text, id);
  if (!at) return kEmpty;
  slots_[s] = *at;
  ++size_;
  added = true;
  return *at;
}

bool TextIdMap::emplace(std::string_view text, int64_t id) {
  bool added = false;
  (void)find_or_add(text, id, added);
  return added;
}

TextIdMap::Place TextIdMap::emplace_place(std::string_view text, int64_t id) {
  bool added = false;
  return find_or_add(text, id, added);
}

std::optional<std::string_view> TextIdMap::emplace_held(std::string_view text, int64_t id) {
  const Place at = emplace_place(text, id);
  if (at == kNoPlace) return std::nullopt;
  return text_of(at);
}

void TextIdMap::insert_or_assign(std::string_view text, int64_t id) {
  bool added = false;
  if (const uint32_t at = find_or_add(text, id, added); at != kEmpty && !added) set_id(at, id);
}

void TextIdMap::erase(std::string_view text) {
  if (size_ == 0) return;
  size_t hole = probe(text, hash_of(text));
  const uint32_t gone = slots_[hole];
  if (gone == kEmpty) return;
  if (marked_at(gone)) --marked_;
  big_ids_.erase(gone);
  --size_;
  // Backward-shift deletion: every place after the hole in its run moves
  // up when the hole lies between its home slot and where it sits.
  const size_t n = slots_.size();
  const auto distance = [n](size_t from, size_t to) { return to >= from ? to - from : to + n - from; };
  for (size_t s = next(hole);; s = next(s)) {
    const uint32_t at = slots_[s];
    if (at == kEmpty) break;
    if (distance(home(hash_of(text_of(at))), s) >= distance(hole, s)) {
      slots_[hole] = at;
      hole = s;
    }
  }
  slots_[hole] = kEmpty;
}

void TextFilter::add(std::string_view text) {
  if (parts_.empty() || parts_.back().held >= parts_.back().room) {
    const size_t room = parts_.empty() ? kFirstRoom : 2 * parts_.back().room;
    parts_.push_back(Part{.bits = quarn_common::BloomBits(room * kBitsPerText, kProbes), .room = room});
  }
  Part& part = parts_.back();
  part.bits.add(hash_of(text));
  ++part.held;
}

bool TextFilter::may_hold(std::string_view text) const {
  const size_t hash = hash_of(text);
  return std::any_of(parts_.begin(), parts_.end(), [&](const Part& part) { return part.bits.may_hold(hash); });
}

}  // namespace orrindb_store
