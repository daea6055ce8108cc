#include "orrindb-store/src/text_id_map.h"

#include <bit>
#include <cstring>
#include <functional>

namespace orrindb_store {
namespace {

size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

size_t TextIdMap::probe(std::string_view text, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const uint32_t i = slots_[s];
    if (i == kEmpty) return s;
    const Entry& e = entry(i);
    if (e.len == text.size() && text_of(e) == text) return s;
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
  return entry(i).id;
}

std::optional<uint32_t> TextIdMap::store_text(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() > kTextBlock / 4) {
    // A long text gets a block of its own, and the shared block keeps its room.
    if (texts_.size() >= kMaxTextBlocks) return std::nullopt;
    auto& block = texts_.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(block.get(), text.data(), text.size());
    return static_cast<uint32_t>((texts_.size() - 1) << 16);
  }
  if (text_room_ < text.size()) {
    if (texts_.size() >= kMaxTextBlocks) return std::nullopt;
    texts_.emplace_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
    text_block_ = texts_.size() - 1;
    text_used_ = 0;
    text_room_ = kTextBlock;
  }
  const auto at = static_cast<uint32_t>(text_block_ << 16 | text_used_);
  std::memcpy(texts_[text_block_].get() + text_used_, text.data(), text.size());
  text_used_ += text.size();
  text_room_ -= text.size();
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

TextIdMap::Entry* TextIdMap::find_or_add(std::string_view text, int64_t id, bool& added) {
  added = false;
  // Entry numbers are 32-bit, and one is the empty mark: a map this full
  // (billions of texts), or whose 4 GiB of text places are used up, takes
  // no more, and its owner asks the file again.
  const bool full = size_ >= kEmpty - 1;
  if (!full) grow_slots(size_t{size_} + 1);
  const size_t hash = hash_of(text);
  const size_t s = probe(text, hash);
  if (slots_[s] != kEmpty) return &entry(slots_[s]);
  if (full) return nullptr;
  const auto at = store_text(text);
  if (!at) return nullptr;
  const uint32_t i = size_;
  if (i % kEntriesPerBlock == 0) entries_.emplace_back(std::make_unique_for_overwrite<Entry[]>(kEntriesPerBlock));
  entry(i) = Entry{*at, static_cast<uint32_t>(text.size()), id};
  slots_[s] = i;
  ++size_;
  added = true;
  return &entry(i);
}

bool TextIdMap::emplace(std::string_view text, int64_t id) {
  bool added = false;
  (void)find_or_add(text, id, added);
  return added;
}

void TextIdMap::insert_or_assign(std::string_view text, int64_t id) {
  bool added = false;
  if (Entry* e = find_or_add(text, id, added); e && !added) e->id = id;
}

void TextIdMap::erase(std::string_view text) {
  if (size_ == 0) return;
  size_t hole = probe(text, hash_of(text));
  const uint32_t gone = slots_[hole];
  if (gone == kEmpty) return;
  // The last entry moves into the place of the erased one.
  const uint32_t last = size_ - 1;
  if (gone != last) {
    slots_[slot_of(last)] = gone;
    entry(gone) = entry(last);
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
