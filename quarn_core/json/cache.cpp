#include "quarn_core/json/cache.h"

#include "quarn_core/invariant.h"
#include "quarn_core/json/json_value.h"

namespace quarn_core::json {

std::optional<Jsonb> JsonCache::lookup(ValueRef key) {
  if (used_ == 0) return std::nullopt;
  for (size_t i = used_; i-- > 0;) {
    if (!entries_[i]) continue;
    if (entries_[i]->key.as_ref() == key) {
      stamp(i);
      return entries_[i]->value;
    }
  }
  return std::nullopt;
}

void JsonCache::insert(ValueRef key, const Jsonb& value) {
  size_t slot;
  if (used_ < kSlots) {
    slot = used_++;
  } else {
    slot = 0;
    for (size_t i = 1; i < kSlots; ++i)
      if (ages_[i] < ages_[slot]) slot = i;
  }
  entries_[slot].reset();
  entries_[slot].emplace(Entry{key.to_owned(), value});
  stamp(slot);
}

Result<Jsonb> JsonCacheCell::get_or_insert_with(ValueRef key) {
  // One statement's functions use the cell one at a time; a second user
  // while the first is inside is refused.
  if (accessed_) return Err(TolveError::internal("the JSON cache is already in use"));
  accessed_ = true;
  if (!cache_) cache_.emplace();
  Result<Jsonb> out = [&]() -> Result<Jsonb> {
    if (auto hit = cache_->lookup(key)) return std::move(*hit);
    auto conv = convert_ref_dbtype_to_jsonb(key, JsonConvMode::Strict);
    if (conv) cache_->insert(key, *conv);
    return conv;
  }();
  accessed_ = false;
  return out;
}

void JsonCacheCell::reset() {
  // get_or_insert_with calls nothing that could reset the cell.
  if (accessed_) invariant_broken("the JSON cache was reset while it was being read");
  if (cache_) cache_->reset();
}

}  // namespace quarn_core::json
