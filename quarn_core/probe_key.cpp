/*
 * Sorts a seek key's columns into integers, BINARY texts and the rest, with each one's sort
 * direction, so that later comparisons read prepared fields.
 */
#include "quarn_core/probe_key.h"

namespace quarn_core {

ProbeKey::ProbeKey(std::span<const ValueRef> key, std::span<const KeyInfo> key_info, std::weak_ordering tie_breaker)
    : tie_(tie_breaker), tie3_(tie_breaker < 0 ? -1 : tie_breaker > 0 ? 1 : 0) {
  // Only columns that both spans cover are laid out: three values with two KeyInfo entries give n
  // = 2, while ten of each give n_ = 8 and set cut_.
  const size_t n = key.size() < key_info.size() ? key.size() : key_info.size();
  n_ = static_cast<uint8_t>(n < kMaxFields ? n : kMaxFields);
  cut_ = n > kMaxFields;
  ints_ = !cut_;
  for (size_t i = 0; i < n_; ++i) {
    Field& f = fields_[i];
    const ValueRef& k = key[i];
    f.desc = key_info[i].sort_order == SortOrder::Desc;
    if (!k.is_integer()) ints_ = false;
    if (k.is_integer()) {
      f.kind = Kind::Int;
      f.n = 0;
      f.i = k.as_integer();
    } else if (k.is_text() && key_info[i].collation.kind == CollationSeq::Kind::Binary) {
      f.kind = Kind::Text;
      f.p = reinterpret_cast<const uint8_t*>(k.as_text().data());
      f.n = k.as_text().size();
      if (i == 0) {
        lead_text_ = true;
        if (f.n >= 8) lead_word_ = load_be64(f.p);
      }
    } else {
      f.kind = Kind::Other;
      f.n = 0;
      f.i = 0;
    }
  }
}

}  // namespace quarn_core
