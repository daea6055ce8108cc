/*
 * Converts exact decimals between text and the blob form and fits them to a requested precision
 * and scale, holding each as a big integer with a power of ten. parse and blob_to_bigdecimal build
 * the value, validate_precision_scale returns a rescaled copy, and bigdecimal_to_blob and
 * format_numeric write it out. The functions share no state, and both readers refuse a scale
 * beyond a million either way.
 */
#include "quarn_core/numeric/decimal.h"

#include <iterator>

namespace quarn_core::numeric::decimal {

using boost::multiprecision::cpp_int;

namespace {
constexpr size_t kHeader = 14;
constexpr int64_t kMaxScale = 1000000;
// Bounds the magnitude a blob may declare: 65536 limbs of 4 bytes are 262144 bytes.
constexpr uint32_t kMaxLimbs = 65536;

// Squares the base once per bit of n and multiplies in the set ones: n = 5 takes 10, then 10^4.
// The squaring after the last bit is skipped, since that largest product would go unused.
cpp_int pow10(uint64_t n) {
  cpp_int r = 1;
  cpp_int base = 10;
  while (n) {
    if (n & 1) r *= base;
    n >>= 1;
    if (n) base *= base;
  }
  return r;
}

TolveError constraint(std::string m) { return TolveError::constraint(std::move(m)); }

uint64_t le_u(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
}  // namespace

std::optional<BigDecimal> BigDecimal::parse(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  std::string digits;
  int64_t scale = 0;
  bool any = false, point = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      any = true;
      if (point) ++scale;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // A lone sign or point has no digit and is refused, while "1." and ".5" pass.
  if (!any) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    int64_t e = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      // Further digits are checked but no longer added once e reaches 100000000, so a long
      // exponent cannot overflow it.
      if (e < 100000000) e = e * 10 + (t[i] - '0');
    }
    // "1.5e3" has digits 15 and scale 1, so the scale becomes 1 - 3 = -2, meaning 15 * 10^2.
    scale -= eneg ? -e : e;
  }
  if (i != t.size()) return std::nullopt;
  // the blob form carries scales up to a million either way
  if (scale > kMaxScale || scale < -kMaxScale) return std::nullopt;
  // Leading zeros would make the integer reader take the digits as octal.
  size_t nz = digits.find_first_not_of('0');
  // With nothing but zeros the last one is kept, so cpp_int still gets a digit to read.
  if (nz == std::string::npos) nz = digits.size() - 1;
  BigDecimal d;
  d.unscaled = cpp_int(digits.substr(nz));
  if (neg) d.unscaled = -d.unscaled;
  d.scale = scale;
  return d;
}

// -12.5 (unscaled -125, scale 1) becomes 18 bytes: a 14-byte header with sign 1 and limb count 1,
// then 7D 00 00 00. Zero has no limbs and is the header alone.
std::vector<uint8_t> bigdecimal_to_blob(const BigDecimal& d) {
  std::vector<uint32_t> limbs;
  cpp_int mag = abs(d.unscaled);
  if (mag != 0) export_bits(mag, std::back_inserter(limbs), 32, false);
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  std::vector<uint8_t> out(kHeader + 4 * limbs.size());
  out[0] = 1;
  out[1] = d.unscaled < 0 ? 1 : 0;
  // The unsigned copy keeps the two's complement bits, so a negative scale survives the shifts and
  // the cast back on reading.
  uint64_t sc = static_cast<uint64_t>(d.scale);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(sc >> (8 * i));
  uint32_t n = static_cast<uint32_t>(limbs.size());
  for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<uint8_t>(n >> (8 * i));
  for (size_t k = 0; k < limbs.size(); ++k)
    for (int i = 0; i < 4; ++i) out[kHeader + 4 * k + i] = static_cast<uint8_t>(limbs[k] >> (8 * i));
  return out;
}

Result<BigDecimal> blob_to_bigdecimal(std::span<const uint8_t> b) {
  if (b.size() < kHeader) return Err(constraint("invalid numeric blob: too short"));
  if (b[0] != 1) return Err(constraint("unsupported numeric blob version: " + std::to_string(b[0])));
  int64_t scale = static_cast<int64_t>(le_u(b.data() + 2, 8));
  if (scale < -kMaxScale || scale > kMaxScale) {
    return Err(constraint("invalid numeric blob: scale " + std::to_string(scale) + " out of range"));
  }
  uint32_t n = static_cast<uint32_t>(le_u(b.data() + 10, 4));
  // Checked, like the exact length after it, before the limb vector is sized from n.
  if (n > kMaxLimbs) {
    return Err(constraint("invalid numeric blob: limb count " + std::to_string(n) + " exceeds maximum " +
                          std::to_string(kMaxLimbs)));
  }
  size_t expected = kHeader + 4 * static_cast<size_t>(n);
  if (b.size() != expected) {
    return Err(constraint("invalid numeric blob: expected " + std::to_string(expected) + " bytes, got " +
                          std::to_string(b.size())));
  }
  std::vector<uint32_t> limbs(n);
  for (size_t k = 0; k < n; ++k) limbs[k] = static_cast<uint32_t>(le_u(b.data() + kHeader + 4 * k, 4));
  BigDecimal d;
  d.scale = scale;
  if (n) import_bits(d.unscaled, limbs.begin(), limbs.end(), 32, false);
  if ((b[1] & 1) && d.unscaled != 0) d.unscaled = -d.unscaled;
  return d;
}

// Precision counts the digits of the unscaled integer after rescaling: 12.345 at scale 2 becomes
// 12345 / 10 = 1234, that is 12.34, and needs precision 4. Zero fits every valid pair.
Result<BigDecimal> validate_precision_scale(const BigDecimal& d, int64_t p, int64_t s) {
  if (p < 1) return Err(constraint("numeric precision must be positive, got " + std::to_string(p)));
  if (s < 0) return Err(constraint("numeric scale must be non-negative, got " + std::to_string(s)));
  if (s > p) {
    return Err(constraint("numeric scale (" + std::to_string(s) + ") must not exceed precision (" +
                          std::to_string(p) + ")"));
  }
  BigDecimal out;
  out.scale = s;
  if (d.unscaled == 0) return out;
  // Bring to scale s; division truncates toward zero. Widen before the
  // difference so that extreme scales cannot overflow.
  __int128 diff = static_cast<__int128>(s) - d.scale;
  auto out_of_range = [&] {
    return Err(constraint("numeric value out of range: precision " + std::to_string(p) + ", scale " +
                          std::to_string(s)));
  };
  if (diff > 0) {
    // a non-zero value gains diff digits: past the precision without computing
    if (diff > p) return out_of_range();
    out.unscaled = d.unscaled * pow10(static_cast<uint64_t>(diff));
  } else if (diff < 0) {
    // dropping more places than the value has digits leaves zero
    if (static_cast<__int128>(cpp_int(abs(d.unscaled)).str().size()) < -diff) return out;
    // The divisor has at most one digit more than the value here, so its size is bounded by the
    // input's.
    out.unscaled = d.unscaled / pow10(static_cast<uint64_t>(-diff));
  } else {
    out.unscaled = d.unscaled;
  }
  std::string digits = cpp_int(abs(out.unscaled)).str();
  if (out.unscaled != 0 && static_cast<int64_t>(digits.size()) > p) return out_of_range();
  return out;
}

std::string format_numeric(const BigDecimal& d) {
  const bool neg = d.unscaled < 0;
  if (d.scale == 0) return d.unscaled.str();
  if (d.scale < 0) {
    // The clamp bounds the power and the negation; parse and blob_to_bigdecimal already keep the
    // scale at -1000000 or above.
    uint64_t k = static_cast<uint64_t>(-(d.scale < -kMaxScale ? -kMaxScale : d.scale));
    return (d.unscaled * pow10(k)).str();
  }
  std::string digits = cpp_int(abs(d.unscaled)).str();
  const size_t k = static_cast<size_t>(d.scale);
  std::string ip, frac;
  if (digits.size() > k) {
    ip = digits.substr(0, digits.size() - k);
    frac = digits.substr(digits.size() - k);
  } else {
    ip = "0";
    // Unscaled -5 with scale 3 pads the 5 with two zeros to fill three places, giving -0.005.
    frac = std::string(k - digits.size(), '0') + digits;
  }
  return (neg ? "-" : "") + ip + "." + frac;
}

}  // namespace quarn_core::numeric::decimal
