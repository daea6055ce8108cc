#include "orrindb-tessor/src/user_records.h"

#include <utility>

namespace orrindb_tessor::detail {

namespace {

// Every text of a "derived_from" value (one text, or the texts of a list).
void add_derived(const orrindb_core::ViewedGrain& g, const orrindb_core::FieldView* d,
                 std::set<std::string, std::less<>>& out) {
  if (!d) return;
  if (d->kind == orrindb_core::FieldView::Kind::Text) {
    out.emplace(d->text);
    return;
  }
  if (d->kind != orrindb_core::FieldView::Kind::Composite) return;
  const orrindb_core::Json& v = g.composites[d->composite];
  if (v.is_string()) {
    out.insert(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.insert(e.get<std::string>());
  }
}

}  // namespace

bool UserRecords::take(const Hash& key, std::span<const uint8_t> blob, const uint8_t** kept) {
  if (kept) *kept = nullptr;
  // The row's key is the content hash the store filed the blob under; a
  // key cell that was no hash (zero) is the only case left to digest.
  const bool zero_key = key == Hash{};
  auto decoded = orrindb_core::deserialize_viewed(blob, zero_key ? Hash::of(blob) : key, grain_);
  if (!decoded) {
    if (!whole_log_ && !error_) error_ = std::move(decoded.error());
    return whole_log_;
  }
  orrindb_core::ViewedGrain& g = grain_;
  if (whole_log_ && g.grain_type != type_) return true;
  // Judged on the views before anything is copied: a grain passed over
  // leaves nothing in the buffer.
  const UserGrainFacts facts = user_grain_facts(g);
  if (sel_.exclude_derived) add_derived(g, facts.derived_from, derived_);
  if (facts.namespace_ == kEngineNamespace) return true;
  const int64_t created = facts.creation_ms(g.header);
  if (sel_.since_ms && created < *sel_.since_ms) return true;
  GrainRecord& r = out_.emplace_back();
  map_user_grain_into(r, buffer_, g, facts, created, scratch_);
  // Only a digest that is the row's own key stands for it.
  if (kept && !zero_key) *kept = r.digest();
  return true;
}

std::vector<GrainRecord> UserRecords::finish() && {
  // Engine grains count too: a user grain an engine fact derives from is
  // derived all the same. Exact text: a derived_from entry in upper case
  // names no grain here.
  if (!derived_.empty())
    std::erase_if(out_, [&](const GrainRecord& r) {
      const tessor::HashText h = r.hash();
      return derived_.contains(h.view());
    });
  // A log of many other grains reserved far more than was kept: the
  // unused tail was never touched, but the caller holds the records long.
  if (out_.capacity() > 2 * out_.size() + 1024) out_.shrink_to_fit();
  return std::move(out_);
}

}  // namespace orrindb_tessor::detail
