/*
 * Turns a double into decimal text by scaling it with double-double powers of ten to an integer of
 * 18 or 19 digits, then rounding those digits as characters. decompose_float does the arithmetic;
 * the two formatters place the point and exponent, and pass its ready text for zero, infinities
 * and NaN through. format_float hands exponents outside -4 to 14 to format_float_scientific.
 */
#include "quarn_core/numeric/format_float.h"

#include <cmath>
#include <cstdio>

#include "quarn_core/numeric/double_double.h"

namespace quarn_core::numeric {

Decomposed decompose_float(double x, int n) {
  if (std::isnan(x)) return std::string();
  if (std::isinf(x)) return std::string(x > 0 ? "Inf" : "-Inf");
  if (x == 0.0) return std::string("0.0");
  if (n < 1) n = 1;
  DoubleDouble dd{std::fabs(x), 0.0};
  int e = 0;
  // Each step keeps |x| = dd * 10^e, up to rounding. The bound is the largest double below 2^63,
  // so the result fits the uint64_t; coarse steps come first to keep the multiplications few. 1.5
  // ends as 1.5e18 with e = -18.
  if (dd.hi > 9.223372036854774784e+18) {
    while (dd.hi > 9.223372036854774784e+118) { dd.mul(1e-100, -1.99918998026028836196e-117); e += 100; }
    while (dd.hi > 9.223372036854774784e+28) { dd.mul(1e-10, -3.6432197315497741579e-27); e += 10; }
    while (dd.hi > 9.223372036854774784e+18) { dd.mul(0.1, -5.5511151231257827021e-18); e += 1; }
  } else {
    while (dd.hi < 9.223372036854774784e-83) { dd.mul(1e100, -1.5902891109759918046e+83); e -= 100; }
    while (dd.hi < 9.223372036854774784e+07) { dd.mul(1e10, 0.0); e -= 10; }
    while (dd.hi < 9.22337203685477478e+17) { dd.mul(10.0, 0.0); e -= 1; }
  }
  uint64_t v = static_cast<uint64_t>(dd.hi);
  // Converting a negative double to unsigned is undefined, so its size is subtracted instead.
  if (dd.lo < 0) {
    v -= static_cast<uint64_t>(-dd.lo);
  } else {
    v += static_cast<uint64_t>(dd.lo);
  }
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  std::string digits(buf, static_cast<size_t>(len));
  // Adding the length makes e the count of digits before the point: 1.5 gives -18 + 19 = 1, hence
  // exponent 0 on return.
  e += len;
  if (static_cast<int>(digits.size()) > n) {
    bool round_up = digits[static_cast<size_t>(n)] >= '5';
    digits.resize(static_cast<size_t>(n));
    if (round_up) {
      int k = n - 1;
      while (k >= 0) {
        if (digits[static_cast<size_t>(k)] == '9') {
          digits[static_cast<size_t>(k)] = '0';
          --k;
        } else {
          ++digits[static_cast<size_t>(k)];
          break;
        }
      }
      // Every kept digit was a 9: 9.99 at two digits goes from 99 to 00 to 100, and the exponent
      // rises by one.
      if (k < 0) {
        digits.insert(digits.begin(), '1');
        e += 1;
      }
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return DecomposedFloat{std::move(digits), e - 1, x < 0};
}

// Digits 15 with exponent 20 give 1.5e+20. A lone digit gets a 0 after the point.
std::string format_float_scientific(double x, int n) {
  Decomposed d = decompose_float(x, n);
  if (auto* s = std::get_if<std::string>(&d)) return *s;
  auto& f = std::get<DecomposedFloat>(d);
  std::string out;
  if (f.negative) out.push_back('-');
  out.push_back(f.digits.empty() ? '0' : f.digits[0]);
  out.push_back('.');
  if (f.digits.size() > 1) {
    out.append(f.digits, 1, std::string::npos);
  } else {
    out.push_back('0');
  }
  out.push_back('e');
  out.push_back(f.exponent > 0 ? '+' : '-');
  int mag = f.exponent < 0 ? -f.exponent : f.exponent;
  char buf[16];
  std::snprintf(buf, sizeof buf, mag >= 100 ? "%03d" : "%02d", mag);
  out += buf;
  return out;
}

std::string format_float(double x) {
  Decomposed d = decompose_float(x, 15);
  if (auto* s = std::get_if<std::string>(&d)) return *s;
  auto& f = std::get<DecomposedFloat>(d);
  if (f.exponent < -4 || f.exponent > 14) return format_float_scientific(x, 15);
  // k counts the digits before the point: digits 15 with k = 4 give 1500.0, and digit 5 with k =
  // -1 gives 0.05.
  const int k = f.exponent + 1;
  const int m = static_cast<int>(f.digits.size());
  std::string out;
  if (f.negative) out.push_back('-');
  if (k <= 0) {
    out.push_back('0');
  } else {
    out.append(f.digits, 0, static_cast<size_t>(std::min(k, m)));
    if (k > m) out.append(static_cast<size_t>(k - m), '0');
  }
  out.push_back('.');
  if (k < 0) out.append(static_cast<size_t>(-k), '0');
  const int skip = std::max(k, 0);
  if (skip < m) {
    out.append(f.digits, static_cast<size_t>(skip), std::string::npos);
  } else if (k >= 0) {
    out.push_back('0');
  }
  return out;
}

}  // namespace quarn_core::numeric
