/*
 * Builds and checks sequence descriptors, keeps a current value per sequence name behind a
 * reader-writer lock, and finds a sequence from a plain or database-qualified name. Names pass
 * through normalize_ident before a lookup or store, so spellings that normalize alike share one
 * entry.
 */
#include "quarn_core/sequence.h"

#include <fmt/format.h>

#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_common/debug_quote.h"

namespace quarn_core::schema {

Result<Sequence> Sequence::new_(std::string name, std::optional<int64_t> start, std::optional<int64_t> increment,
                                std::optional<int64_t> min_value, std::optional<int64_t> max_value, bool cycle) {
  Sequence s;
  s.name = std::move(name);
  s.cycle = cycle;
  s.increment = increment.value_or(1);
  // Must come before the direction is taken, since zero would otherwise count as descending.
  if (s.increment == 0) return Err(TolveError::parse("INCREMENT must not be zero"));
  const bool ascending = s.increment > 0;
  s.min_value = min_value.value_or(ascending ? 1 : INT64_MIN);
  s.max_value = max_value.value_or(ascending ? INT64_MAX : -1);
  // Runs after the defaults are filled in, so one given bound can clash with a default: an
  // ascending sequence with only max_value -5 has minimum 1 and fails. Equal bounds fail too.
  if (s.min_value >= s.max_value) {
    return Err(TolveError::parse(fmt::format("MINVALUE ({}) must be less than MAXVALUE ({})", s.min_value, s.max_value)));
  }
  // The default is one of the checked bounds, so the two range checks below can fail only for a
  // start the caller gave.
  s.start = start.value_or(ascending ? s.min_value : s.max_value);
  if (s.start < s.min_value) {
    return Err(TolveError::parse(fmt::format("START value ({}) cannot be less than MINVALUE ({})", s.start, s.min_value)));
  }
  if (s.start > s.max_value) {
    return Err(
        TolveError::parse(fmt::format("START value ({}) cannot be greater than MAXVALUE ({})", s.start, s.max_value)));
  }
  return s;
}

std::string Sequence::debug() const {
  return fmt::format("Sequence {{ name: {}, start: {}, increment: {}, min_value: {}, max_value: {}, cycle: {} }}",
                     quarn_common::debug_quote(name), start, increment, min_value, max_value, cycle);
}

std::optional<int64_t> SequenceCurrvals::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(util::normalize_ident(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void SequenceCurrvals::set(std::string_view name, int64_t value) {
  // Normalized before locking, to keep the string work out of the exclusive section.
  std::string key = util::normalize_ident(name);
  std::unique_lock lock(mu_);
  values_.insert_or_assign(std::move(key), value);
}

void SequenceCurrvals::clear(std::string_view name) {
  std::string key = util::normalize_ident(name);
  std::unique_lock lock(mu_);
  values_.erase(key);
}

Result<std::shared_ptr<const Sequence>> find_sequence(std::string_view name, const CatalogByDatabase& catalogs) {
  std::string_view db = "main", seq = name;
  // Splits at the first dot: "aux.s" looks up s in aux, and "a.b.c" looks up b.c in a. Without a
  // dot the database is main.
  if (size_t dot = name.find('.'); dot != std::string_view::npos) {
    db = name.substr(0, dot);
    seq = name.substr(dot + 1);
  }
  std::shared_ptr<const Schema> catalog = QTRY(catalogs(db));
  // A null catalog and a missing sequence end in the same error, which quotes the name as given.
  if (catalog) {
    if (auto s = catalog->get_sequence(util::normalize_ident(seq))) return s;
  }
  return Err(TolveError::parse("sequence \"" + std::string(name) + "\" does not exist"));
}

}  // namespace quarn_core::schema
