// Hostile bytes into every record reader, the record comparisons and the
// number readers: any result or error is fine, a crash or overread is not.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/numeric/decimal.h"
#include "quarn_core/numeric/text_to_number.h"
#include "quarn_core/probe_key.h"
#include "quarn_core/record_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_core;
  std::span<const uint8_t> p(data, size);
  for (size_t i : {0, 1, 3, 40}) (void)record::value(p, i);
  (void)record::values(p);
  (void)record::last_value(p);
  (void)record::values_range(p, 1, 9);
  (void)record::three_values(p, 0, 2, 5);
  (void)record::column_count(p);
  (void)record::contains_null(p);
  // A row reads through its kept header parse, in any column order, and
  // must answer exactly as the payload readers do.
  auto row = ImmutableRecord::from_payload(std::vector<uint8_t>(data, data + size));
  for (size_t i : {3, 0, 40, 1, 3, 2}) {
    auto a = row.get_value(i);
    auto b = record::value(p, i);
    if (a.has_value() != b.has_value()) __builtin_trap();
    if (a ? a->debug() != b->debug() : a.error().to_string() != b.error().to_string()) __builtin_trap();
    auto ao = row.get_value_opt(i);
    auto bo = record::value_opt(p, i);
    if (ao.has_value() != bo.has_value() || (ao && ao->has_value() != bo->has_value())) __builtin_trap();
  }
  if (auto it = ValueIterator::create(p)) {
    (void)it->nth(1);
    while (it->next()) {
    }
  }
  const Value key_values[] = {Value::integer(static_cast<int64_t>(size) - 3), Value::text("abc"), Value::null()};
  std::vector<ValueRef> key = {key_values[0].as_ref(), key_values[1].as_ref()};
  std::vector<ValueRef> tkey = {key_values[1].as_ref(), key_values[2].as_ref()};
  // Led by NULL, as the seek for an index's first non-NULL entry.
  std::vector<ValueRef> nkey = {key_values[2].as_ref(), key_values[0].as_ref()};
  std::vector<KeyInfo> ki(2);
  for (auto s : {RecordCompare::Int, RecordCompare::Generic}) (void)compare_record(s, p, key, ki, std::weak_ordering::less);
  (void)compare_record(RecordCompare::String, p, tkey, ki, std::weak_ordering::greater);
  // A seek's laid-out key answers wherever the inline probe does (and more:
  // NULLs, long texts), always as the general comparison does.
  for (const auto& k : {key, tkey, nkey}) {
    const auto small = compare_small_record(p, k, ki, std::weak_ordering::less);
    const auto laid = ProbeKey(k, ki, std::weak_ordering::less).compare(p);
    if (small && small != laid) __builtin_trap();
    if (laid) {
      auto general = compare_record(RecordCompare::Generic, p, k, ki, std::weak_ordering::less);
      if (!general || *general != *laid) __builtin_trap();
    }
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)numeric::str_to_f64(text);
  (void)numeric::str_to_i64_checked(text);
  (void)try_for_float(text);
  (void)Value::text(std::string(text)).exec_cast("NUMERIC");
  if (size < 4096) (void)numeric::decimal::blob_to_bigdecimal(p);
  return 0;
}
