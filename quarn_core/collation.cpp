/*
 * Resolves collation names to small value types and compares text under them. A CollationSeq
 * carries a kind and an id, and the id leads into one of two process-wide tables: the custom names
 * here, under a mutex, or the ICU collators of LocaleCollationRegistry, under a shared mutex.
 * collate_text is where a comparison branches on the kind. Neither table drops an entry, so an id
 * stays valid once handed out.
 */
#include "quarn_core/collation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include "quarn_common/siphash.h"
#include "quarn_core/invariant.h"
#include "quarn_core/tolve_error.h"
#include "quarn_core/value_ref.h"
#include "quarn_common/ascii_case.h"

namespace quarn_core {

std::string CollationSeq::debug() const {
  switch (kind) {
    case Kind::Unset: return "Unset";
    case Kind::Binary: return "Binary";
    case Kind::NoCase: return "NoCase";
    case Kind::Rtrim: return "Rtrim";
    case Kind::Locale: return "Locale(" + std::to_string(id) + ")";
    case Kind::Custom: return "Custom(" + std::to_string(id) + ")";
  }
  return "Unset";
}

namespace {
// Process-wide names of custom collations: lower-cased name -> id, id ->
// the name as first registered. Names are never removed.
struct CustomCollationNames {
  // Guards both maps, which must change together: an id in one without its partner in the other
  // would break name() or the collision probe.
  std::mutex mu;
  std::unordered_map<std::string, uint32_t> ids;
  std::unordered_map<uint32_t, std::string> names;
};
CustomCollationNames& custom_names() {
  static CustomCollationNames* n = new CustomCollationNames();  // lives for the process
  return *n;
}
using quarn_common::ascii_lower;

}  // namespace

CollationSeq CollationSeq::register_custom(std::string_view name) {
  auto& reg = custom_names();
  std::lock_guard g(reg.mu);
  std::string key = ascii_lower(name);
  if (auto it = reg.ids.find(key); it != reg.ids.end()) return custom(it->second);
  std::string bytes = key;
  bytes.push_back(static_cast<char>(0xFF));
  const uint64_t h = quarn_common::siphash(1, 3, 0, 0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The mask clears the top bit and the two lowest, so a fresh id is a multiple of 4, and the next
  // line raises 0 to 4. If another name already holds the id, the probe moves up by one: a name
  // hashing to 8 while 8 is taken gets 9. Past 0x7FFFFFFF it starts over at 4.
  uint32_t id = static_cast<uint32_t>(h) & 0x7FFFFFFCu;
  if (id <= 4) id = 4;
  while (reg.names.contains(id)) id = id == 0x7FFFFFFFu ? 4 : id + 1;
  reg.ids.emplace(key, id);
  // Keeps the spelling of the first registration for name(), while lookups go by the lower-cased
  // key.
  reg.names.emplace(id, std::string(name));
  return custom(id);
}

std::optional<CollationSeq> CollationSeq::known_custom(std::string_view name) {
  auto& reg = custom_names();
  std::lock_guard g(reg.mu);
  if (auto it = reg.ids.find(ascii_lower(name)); it != reg.ids.end()) return custom(it->second);
  return std::nullopt;
}

std::string CollationSeq::name() const {
  switch (kind) {
    case Kind::Unset: return "Unset";
    case Kind::Binary: return "Binary";
    case Kind::NoCase: return "NoCase";
    case Kind::Rtrim: return "RTrim";
    case Kind::Locale: return LocaleCollationRegistry::global().name(id).value_or("collation_" + std::to_string(id));
    case Kind::Custom: {
      auto& reg = custom_names();
      std::lock_guard g(reg.mu);
      if (auto it = reg.names.find(id); it != reg.names.end()) return it->second;
      return "collation_" + std::to_string(id);
    }
  }
  return "Unset";
}

// The three built-in names are tested before the registry, so they never reach ICU as locale tags.
// Custom names are not looked up here; known_custom does that.
std::expected<CollationSeq, TolveError> CollationSeq::new_(std::string_view name) {
  using quarn_common::eq_ignore_ascii_case;
  if (eq_ignore_ascii_case(name, "rtrim")) return rtrim();
  if (eq_ignore_ascii_case(name, "binary")) return binary();
  if (eq_ignore_ascii_case(name, "nocase")) return nocase();
  auto& reg = LocaleCollationRegistry::global();
  if (auto id = reg.find(name)) return locale(*id);
  auto id = reg.register_locale(name);
  if (!id) return std::unexpected(std::move(id).error());
  return locale(*id);
}

namespace {
// Folds only ASCII letters, to lower case, and compares the rest as unsigned bytes. Folding down
// decides where the characters between 'Z' and 'a' sort: "_" (0x5F) comes before "A", which counts
// as 0x61.
std::weak_ordering nocase_compare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
    if (x == 0) break;  // a shared NUL ends the comparison; then the shorter text is smaller
  }
  // Reached when one text is a prefix of the other or both share a NUL. "a\0b" against "A\0cd"
  // stops at the NUL and compares the sizes 3 and 4, so the first is less whatever follows the
  // NUL.
  return a.size() <=> b.size();
}

// Strips only the space character, so "a  " equals "a" under RTRIM but a trailing tab still
// counts.
std::string_view rtrim_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
}  // namespace

using collation_detail::t_custom_comparators;

std::weak_ordering collate_text(CollationSeq c, std::string_view a, std::string_view b) {
  switch (c.kind) {
    case CollationSeq::Kind::NoCase: return nocase_compare(a, b);
    case CollationSeq::Kind::Rtrim: return types::compare_bytes(rtrim_spaces(a), rtrim_spaces(b));
    case CollationSeq::Kind::Locale: return LocaleCollationRegistry::global().compare(c.id, a, b);
    case CollationSeq::Kind::Custom:
      if (t_custom_comparators) {
        if (auto o = t_custom_comparators->compare(c.id, a, b)) return *o;
      }
      return types::compare_bytes(a, b);
    // Binary and Unset both compare by bytes.
    default: return types::compare_bytes(a, b);
  }
}

// Defined here so that the header needs no ICU type. The registry's destructor stands after it
// because destroying the unique_ptr elements needs the complete type.
struct LocaleCollationRegistry::Entry {
  std::string name;
  std::unique_ptr<icu::Collator> collator;
};

LocaleCollationRegistry::~LocaleCollationRegistry() = default;

LocaleCollationRegistry& LocaleCollationRegistry::global() {
  static LocaleCollationRegistry* reg = new LocaleCollationRegistry();  // lives for the process
  return *reg;
}

std::expected<uint32_t, TolveError> LocaleCollationRegistry::register_locale(std::string_view locale) {
  auto no_such = [&] {
    return std::unexpected(TolveError::parse("no such collation sequence: " + std::string(locale)));
  };
  // The usual case, a tag already known, ends here under a shared lock, without building a
  // collator.
  if (auto id = find(locale)) return *id;
  // Parsing the tag and building its collator, the costly part, run with no
  // lock held; the write section looks again, so two threads naming the
  // same tag end with one entry.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(
      icu::StringPiece(locale.data(), static_cast<int32_t>(locale.size())), status);
  // status carries over into createInstance, so it has to be checked before the collator is built.
  // An empty tag is refused outright.
  if (U_FAILURE(status) || loc.isBogus() || locale.empty()) return no_such();
  std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(loc, status));
  if (U_FAILURE(status) || !coll) return no_such();
  std::unique_lock lock(mu_);
  const std::string key = ascii_lower(locale);
  // If another thread registered the tag meanwhile, its id wins and the collator just built is
  // discarded.
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  if (entries_.size() >= kMaxLocales) return std::unexpected(TolveError::parse("too many locale collation sequences"));
  // The id is the entry's index, taken before the push. This holds because entries are only
  // appended, under the exclusive lock; removing or reordering one would redirect ids already
  // stored elsewhere.
  const auto id = static_cast<uint32_t>(entries_.size());
  entries_.push_back(std::make_unique<Entry>(Entry{std::string(locale), std::move(coll)}));
  ids_.emplace(key, id);
  return id;
}

std::optional<uint32_t> LocaleCollationRegistry::find(std::string_view locale) const {
  const std::string key = ascii_lower(locale);
  std::shared_lock lock(mu_);
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> LocaleCollationRegistry::name(uint32_t id) const {
  std::shared_lock lock(mu_);
  if (id >= entries_.size()) return std::nullopt;
  return entries_[id]->name;
}

size_t LocaleCollationRegistry::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::string LocaleCollationRegistry::hash_key(uint32_t id, std::string_view text) const {
  std::shared_lock lock(mu_);
  // Ids are handed out by register_locale and never taken back.
  if (id >= entries_.size()) invariant_broken("locale collation id should be registered");
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // 64 bytes is a first guess. getSortKey returns the length it needs even when the buffer is too
  // small, so a key of 100 bytes fails the size test, the buffer grows to 100 and the second pass
  // fills it.
  std::string key(64, '\0');
  for (;;) {
    const int32_t n = entries_[id]->collator->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()),
                                                         static_cast<int32_t>(key.size()));
    // No key could be made, so the text's own bytes stand in for it.
    if (n <= 0) return std::string(text);
    if (static_cast<size_t>(n) <= key.size()) {
      key.resize(static_cast<size_t>(n));
      return key;
    }
    key.assign(static_cast<size_t>(n), '\0');
  }
}

std::weak_ordering LocaleCollationRegistry::compare(uint32_t id, std::string_view a, std::string_view b) const {
  std::shared_lock lock(mu_);
  // Ids are handed out by register_locale and never taken back.
  if (id >= entries_.size()) invariant_broken("locale collation id should be registered");
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = entries_[id]->collator->compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  // When ICU reports an error the texts are still ordered, by their bytes.
  if (U_FAILURE(status)) return types::compare_bytes(a, b);
  if (r == UCOL_LESS) return std::weak_ordering::less;
  if (r == UCOL_GREATER) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace quarn_core
