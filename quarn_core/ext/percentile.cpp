#include "quarn_core/ext/percentile.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarn_core/ext/builtin_registration.h"

// Every state is freed by the aggregate destructor that the registration
// names, not by finalize: the engine calls the destructor after finalize and
// also for a group whose statement stopped before finalize, which a finalize
// that freed would leak.

namespace {

namespace ffi = quarn_ext::types;
using quarn_core::ext::arg_count;

// Decimal notation with an optional sign, digits with an optional point and
// an optional exponent; or inf, infinity or nan in any case.
std::optional<double> parse_number_text(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower_equals = [](std::string_view a, std::string_view word) {
    if (a.size() != word.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if ((a[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (lower_equals(body, "inf") || lower_equals(body, "infinity")) return neg ? -INFINITY : INFINITY;
  if (lower_equals(body, "nan")) return neg ? -NAN : NAN;
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  // from_chars takes no leading '+'; out-of-range values come back as
  // result_out_of_range with d untouched, so they are mapped by hand.
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    const bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                      body[body.find_first_of("eE") + 1] == '-';
    d = tiny ? 0.0 : INFINITY;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

std::optional<double> number_of(const ffi::Value& v) {
  switch (v.value_type) {
    case ffi::ValueType::Integer: return static_cast<double>(v.value.integer);
    case ffi::ValueType::Float: return v.value.real;
    case ffi::ValueType::Text: {
      const ffi::TextValue* t = v.text();
      if (!t) return std::nullopt;
      return parse_number_text(t->text ? std::string_view(t->text, t->len) : std::string_view());
    }
    default: return std::nullopt;
  }
}

// Doubles as integers in the IEEE 754 total order: -NaN, -inf, negatives,
// -0, +0, positives, +inf, +NaN. The states keep these keys, so selecting
// compares plain integers; the map is its own inverse.
int64_t total_key(double d) {
  auto bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}
double from_total_key(int64_t key) {
  return std::bit_cast<double>(key ^ static_cast<int64_t>(static_cast<uint64_t>(key >> 63) >> 1));
}

// The keys of a group's values in one growing block: an append is a store
// while the block holds it, and growing reallocates in place where it can.
class KeyBuffer {
 public:
  KeyBuffer() = default;
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  ~KeyBuffer() { std::free(data_); }

  // False when memory ran out (the keys so far stay).
  bool append(int64_t key) {
    if (size_ < capacity_) [[likely]] {
      data_[size_++] = key;
      return true;
    }
    return grow_and_append(key);
  }
  int64_t* begin() { return data_; }
  int64_t* end() { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int64_t operator[](size_t i) const { return data_[i]; }

 private:
  [[gnu::noinline]] bool grow_and_append(int64_t key) {
    constexpr size_t kFirst = 64;
    if (capacity_ > SIZE_MAX / sizeof(int64_t) / 2) return false;
    const size_t capacity = capacity_ == 0 ? kFirst : capacity_ * 2;
    auto* grown = static_cast<int64_t*>(std::realloc(data_, capacity * sizeof(int64_t)));
    if (!grown) return false;
    data_ = grown;
    capacity_ = capacity;
    data_[size_++] = key;
    return true;
  }
  int64_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The values at position `at` of `keys` in total order and at the position
// after it (the same value when `at` is the last). Selection is linear
// where sorting every value is not; only these two positions are ever read.
std::pair<double, double> select_total(KeyBuffer& keys, size_t at) {
  int64_t* const nth = keys.begin() + at;
  std::nth_element(keys.begin(), nth, keys.end());
  if (at + 1 >= keys.size()) return {from_total_key(*nth), from_total_key(*nth)};
  return {from_total_key(*nth), from_total_key(*std::min_element(nth + 1, keys.end()))};
}

struct MedianState {
  KeyBuffer keys;
  bool out_of_memory = false;
};

enum class PercentileKind { Percentile, Cont, Disc };

struct PercentileState {
  std::optional<double> fixed_percentile;
  KeyBuffer keys;
  const char* error = nullptr;
};

struct StdDevState {
  uint64_t count = 0;
  double mean = 0;
  double m2 = 0;
};

template <class State>
void* new_state() {
  return new (std::nothrow) State();
}

template <class State>
void free_state(void* state) {
  delete static_cast<State*>(state);
}

void percentile_step(PercentileKind kind, void* state, int32_t argc, const ffi::Value* argv) {
  auto* s = static_cast<PercentileState*>(state);
  if (!s || arg_count(argc, argv) < 2) return;
  auto x = number_of(argv[0]);
  if (!x) return;
  auto p = number_of(argv[1]);
  if (!p) return;
  const double top = kind == PercentileKind::Percentile ? 100.0 : 1.0;
  if (!(*p >= 0.0 && *p <= top)) {
    if (!s->error)
      s->error = kind == PercentileKind::Cont ? "Percentile value must be between 0.0 and 1.0 inclusive"
                                              : "Invalid percentile value";
    return;
  }
  if (!s->fixed_percentile) {
    s->fixed_percentile = *p;
  } else if (std::fabs(*s->fixed_percentile - *p) >= 0.001) {
    if (!s->error) s->error = "Inconsistent percentile values across rows";
    return;
  }
  if (!s->keys.append(total_key(*x)) && !s->error) s->error = "out of memory";
}

ffi::Value percentile_finalize(PercentileKind kind, void* state) {
  auto* s = static_cast<PercentileState*>(state);
  if (!s) return ffi::Value::null();
  // A stored error is reported even when no row was accepted: a percentile
  // out of range on every row is a wrong argument, not an empty input.
  if (s->error) return ffi::Value::error_with_message(s->error);
  if (s->keys.empty()) return ffi::Value::null();
  auto& v = s->keys;
  if (v.size() == 1) return ffi::Value::from_float(from_total_key(v[0]));
  const double n1 = static_cast<double>(v.size() - 1);
  const double p = *s->fixed_percentile;
  if (kind == PercentileKind::Disc) {
    return ffi::Value::from_float(select_total(v, static_cast<size_t>(std::floor(p * n1))).first);
  }
  const double rank = kind == PercentileKind::Percentile ? p * n1 / 100.0 : p * n1;
  const double lo = std::floor(rank), hi = std::ceil(rank);
  const auto l = static_cast<size_t>(lo), h = static_cast<size_t>(hi);
  const auto [at, next] = select_total(v, l);
  if (l == h) return ffi::Value::from_float(at);
  return ffi::Value::from_float((1.0 - (rank - lo)) * at + (rank - lo) * next);
}

template <class State>
ffi::ResultCode register_aggregate(const ffi::ExtensionApi* api, const char* name, int32_t argc,
                                   ffi::AggInitFunction init, ffi::AggStepFunction step,
                                   ffi::AggFinalizeFunction finalize) {
  if (!api) return ffi::ResultCode::Error;
  return api->register_aggregate_function(api->ctx, name, argc, nullptr, init, step, finalize, nullptr,
                                          free_state<State>, nullptr);
}

}  // namespace

extern "C" {

void* Median_init(void*) { return new_state<MedianState>(); }

void Median_step(void*, void* state, int32_t argc, const ffi::Value* argv) {
  auto* s = static_cast<MedianState*>(state);
  if (!s || arg_count(argc, argv) == 0) return;
  // A real, what a median mostly takes, is kept without the conversion.
  const std::optional<double> x =
      argv[0].value_type == ffi::ValueType::Float ? std::optional<double>(argv[0].value.real) : number_of(argv[0]);
  if (x && !s->keys.append(total_key(*x))) s->out_of_memory = true;
}

ffi::Value Median_finalize(void*, void* state) {
  auto* s = static_cast<MedianState*>(state);
  if (s && s->out_of_memory) return ffi::Value::error_with_message("out of memory");
  if (!s || s->keys.empty()) return ffi::Value::null();
  auto& v = s->keys;
  if (v.size() == 1) return ffi::Value::from_float(from_total_key(v[0]));
  const size_t n = v.size();
  if (n % 2 == 1) return ffi::Value::from_float(select_total(v, n / 2).first);
  const auto [lower, upper] = select_total(v, n / 2 - 1);
  return ffi::Value::from_float((lower + upper) * 0.5);
}

void* Percentile_init(void*) { return new_state<PercentileState>(); }
void* PercentileCont_init(void* ctx) { return Percentile_init(ctx); }
void* PercentileDisc_init(void* ctx) { return Percentile_init(ctx); }

void Percentile_step(void*, void* state, int32_t argc, const ffi::Value* argv) {
  percentile_step(PercentileKind::Percentile, state, argc, argv);
}
void PercentileCont_step(void*, void* state, int32_t argc, const ffi::Value* argv) {
  percentile_step(PercentileKind::Cont, state, argc, argv);
}
void PercentileDisc_step(void*, void* state, int32_t argc, const ffi::Value* argv) {
  percentile_step(PercentileKind::Disc, state, argc, argv);
}

ffi::Value Percentile_finalize(void*, void* state) { return percentile_finalize(PercentileKind::Percentile, state); }
ffi::Value PercentileCont_finalize(void*, void* state) { return percentile_finalize(PercentileKind::Cont, state); }
ffi::Value PercentileDisc_finalize(void*, void* state) { return percentile_finalize(PercentileKind::Disc, state); }

void* StandardDeviation_init(void*) { return new_state<StdDevState>(); }

void StandardDeviation_step(void*, void* state, int32_t argc, const ffi::Value* argv) {
  auto* s = static_cast<StdDevState*>(state);
  if (!s || arg_count(argc, argv) == 0) return;
  auto x = number_of(argv[0]);
  if (!x) return;
  s->count += 1;
  const double d = *x - s->mean;
  s->mean += d / static_cast<double>(s->count);
  s->m2 += d * (*x - s->mean);
}

ffi::Value StandardDeviation_finalize(void*, void* state) {
  auto* s = static_cast<StdDevState*>(state);
  if (!s || s->count < 2) return ffi::Value::null();
  return ffi::Value::from_float(std::sqrt(s->m2 / static_cast<double>(s->count - 1)));
}

ffi::ResultCode register_Median(const ffi::ExtensionApi* api) {
  return register_aggregate<MedianState>(api, "median", 1, Median_init, Median_step, Median_finalize);
}
ffi::ResultCode register_Percentile(const ffi::ExtensionApi* api) {
  return register_aggregate<PercentileState>(api, "percentile", 2, Percentile_init, Percentile_step,
                                             Percentile_finalize);
}
ffi::ResultCode register_PercentileCont(const ffi::ExtensionApi* api) {
  return register_aggregate<PercentileState>(api, "percentile_cont", 2, PercentileCont_init, PercentileCont_step,
                                             PercentileCont_finalize);
}
ffi::ResultCode register_PercentileDisc(const ffi::ExtensionApi* api) {
  return register_aggregate<PercentileState>(api, "percentile_disc", 2, PercentileDisc_init, PercentileDisc_step,
                                             PercentileDisc_finalize);
}
ffi::ResultCode register_StandardDeviation(const ffi::ExtensionApi* api) {
  return register_aggregate<StdDevState>(api, "stddev", 1, StandardDeviation_init, StandardDeviation_step,
                                         StandardDeviation_finalize);
}

}  // extern "C"
