/*
 * Checks vector values from their byte and text forms up to the SQL functions built on them.
 * Helpers turn a result, or its error, into one string, so a table of cases can list good and bad
 * input side by side and compare both by equality. The tests go from reading and writing blobs
 * through parsing, conversion, slicing and distances to the argument checks of the SQL layer. They
 * share no state, and each builds its own vectors. Exact bytes and messages are compared
 * throughout, so a change of format or wording shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "quarn_core/vector/vector_distance.h"
#include "quarn_core/vector/vector_functions.h"
#include "quarn_core/vector/vector_operations.h"
#include "quarn_core/vector/vector_text.h"
#include "quarn_core/vector/vector_types.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::vector;
using namespace quarn_test;

namespace {

// Drops the spaces and reads two digits at a time, so "05 0D 03" becomes the bytes 5, 13 and 3. A
// single digit left over at the end is ignored.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const uint8_t> b) {
  std::string s;
  // Four characters are just enough for a space, two digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

// These short names exist for the expected strings of this test. The switch has no default, which
// lets the compiler warn when an enumerator is added without a name.
const char* type_name(VectorType t) {
  switch (t) {
    case VectorType::Float32Dense: return "f32";
    case VectorType::Float64Dense: return "f64";
    case VectorType::Float32Sparse: return "sparse";
    case VectorType::Float1Bit: return "1bit";
    case VectorType::Float8: return "f8";
  }
  return "?";
}

// "f32 3 [1,2,3]" or the error text.
std::string read_blob(const std::vector<uint8_t>& b) {
  // A vector may refer to bytes it does not own, so the value is kept in a local that outlives the
  // printing.
  Value v = Value::blob(b);
  // The type passed here does not decide how a blob is read: blobs without a type byte come out as
  // f32 in the cases below, although Float64Dense is asked for.
  auto r = parse_vector(v.as_ref(), VectorType::Float64Dense);
  if (!r) return r.error().to_string();
  return std::string(type_name(r->vector_type)) + " " + std::to_string(r->dims) + " " + vector_to_text(*r);
}

// Gives the dimension count and the printed form, such as "3 [1,2,3]", or the error text. The
// count is kept because the printed form alone would not show a wrong dims field.
std::string text_as(VectorType t, std::string_view text) {
  auto r = vector_from_text(t, text);
  if (!r) return r.error().to_string();
  return std::to_string(r->dims) + " " + vector_to_text(*r);
}

// Unwraps a vector that a test relies on, recording a test failure with the error text when there
// is none. The result is taken by value so that the vector can be moved out.
Vector must(Result<Vector> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

// Folds the three outcomes of an SQL function, error, NULL and blob, into one string, so that a
// single comparison also tells them apart.
std::string blob_hex(Result<Value> r) {
  if (!r) return r.error().to_string();
  if (r->is_null()) return "NULL";
  return to_hex(r->as_blob());
}

}  // namespace

TEST(VectorBlob, ReadingEveryTrailer) {
  // Three quantised bytes and one byte of padding. An element is level times scale plus bias, so
  // 10, 20 and 30 with scale 0.5 and bias 1 read as 6, 11 and 16.
  std::vector<uint8_t> f8 = {10, 20, 30, 0};
  float scale = 0.5f, bias = 1.0f;
  f8.insert(f8.end(), reinterpret_cast<uint8_t*>(&scale), reinterpret_cast<uint8_t*>(&scale) + 4);
  f8.insert(f8.end(), reinterpret_cast<uint8_t*>(&bias), reinterpret_cast<uint8_t*>(&bias) + 4);
  // The trailer ends with the padding count 1 and the type byte 4. The filler before the count
  // keeps the length without the type byte even, 14 here, so the whole blob is odd, which is how a
  // type byte is recognised.
  f8.insert(f8.end(), {0, 1, 4});
  // An even length means plain f32 without a type byte. The sparse case holds the values 0.5 and
  // 2, their indices 1 and 3, and the dimension count 5. In the 1-bit case 05 0D 03, two bytes
  // make 16 bits, of which 0D marks 13 as unused; the 3 left are 1, 0, 1, read from the lowest bit
  // and printed as 1, -1, 1.
  struct Case { std::vector<uint8_t> blob; std::string want; } cases[] = {
      {{}, "f32 0 []"},
      {hex("01"), "f32 0 []"},
      {hex("02"), "f64 0 []"},
      {hex("00 00 80 3F 00 00 00 40"), "f32 2 [1,2]"},
      {hex("00 00 80 3F 00 00 00 40 01"), "f32 2 [1,2]"},
      {hex("00 00 00 00 00 00 F0 3F 02"), "f64 1 [1]"},
      {hex("00 00 00 3F 00 00 00 40 01 00 00 00 03 00 00 00 05 00 00 00 09"), "sparse 5 [0,0.5,0,2,0]"},
      {hex("00 00 00 00 09"), "sparse 0 []"},
      {hex("05 0D 03"), "1bit 3 [1,-1,1]"},
      {hex("FF FF 00 10 03"), "1bit 16 [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"},
      {f8, "f8 3 [6,11,16]"},
      {hex("00 00 00 00 00 00"), "Invalid argument supplied: f32 dense vector unexpected data length: 6"},
      {hex("00 00 02"), "Invalid argument supplied: f64 dense vector unexpected data length: 2"},
      {hex("09"), "Invalid argument supplied: f32 sparse vector unexpected data length: 0"},
      {hex("03"), "Conversion error: float1bit vector blob length must be even and non-empty"},
      {hex("00 10 03"), "Invalid argument supplied: f1bit vector data length mismatch: got 0 expected 0 for 0 dims"},
      {hex("04"), "Conversion error: float8 vector blob must have even length >= 2 (excluding type byte)"},
      {hex("00 00 00 00 00 00 00 00 00 00 04"), "Invalid argument supplied: f8 vector data length mismatch: got 8 expected 8 for 0 dims"},
      {hex("00 00 00 00 05"), "Conversion error: unsupported vector type from Brenlo"},
      {hex("00 00 06"), "Conversion error: unsupported vector type from Brenlo"},
      {hex("00 00 07"), "Conversion error: unknown vector type: 7"},
      // Hostile trailers: counts larger than the blob, indices out of order.
      {hex("05 FF 03"), "Invalid argument supplied: f1bit vector blob claims 255 unused bits of 16"},
      {hex("00 00 00 00 00 00 00 00 00 03 04"), "Invalid argument supplied: f8 vector padding count 3 exceeds the 0 quantised bytes"},
      {hex("00 00 00 00 00 00 04"), "Invalid argument supplied: f8 vector data too short: 4"},
      {hex("00 00 80 3F 07 00 00 00 05 00 00 00 09"), "Invalid argument supplied: f32 sparse vector index 7 at entry 0 is not ascending and below 5 dims"},
      {hex("00 00 80 3F 00 00 80 3F 02 00 00 00 01 00 00 00 05 00 00 00 09"),
       "Invalid argument supplied: f32 sparse vector index 1 at entry 1 is not ascending and below 5 dims"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_blob(c.blob), c.want) << to_hex(c.blob);
  // Unaligned data parts read the same.
  std::vector<uint8_t> shifted = {0xAA, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40};
  // Starting one byte into the buffer puts the floats at an odd offset, so reading them through an
  // aligned float pointer would be wrong. The vector refers to the buffer, which must stay alive
  // until it is printed.
  Vector v = must(Vector::from_data_with_dims(VectorType::Float32Dense, std::nullopt,
                                              std::span<const uint8_t>(shifted).subspan(1), 0));
  EXPECT_EQ(vector_to_text(v), "[1,2]");
  // With neither owned nor borrowed bytes there is nothing to read, and this is an error instead
  // of an empty vector.
  EXPECT_EQ(Vector::from_data_with_dims(VectorType::Float32Dense, std::nullopt, std::nullopt, 0).error().to_string(),
            "Internal error: Vector must have either owned or refer data");
}

TEST(VectorBlob, WritingAndReadingBack) {
  // A dense f32 vector is written without a type byte and the other types with one. For the 8-bit
  // [0,255] the scale is 1 and the bias 0; its levels 00 and FF are padded to four bytes, so the
  // trailer records 2 bytes of padding.
  struct Case { VectorType t; const char* text; const char* blob; } cases[] = {
      {VectorType::Float32Dense, "[1,2]", "00 00 80 3F 00 00 00 40"},
      {VectorType::Float64Dense, "[1]", "00 00 00 00 00 00 F0 3F 02"},
      {VectorType::Float32Sparse, "[0,0.5,0,2,0]", "00 00 00 3F 00 00 00 40 01 00 00 00 03 00 00 00 05 00 00 00 09"},
      {VectorType::Float1Bit, "[1,-1,1]", "05 0D 03"},
      {VectorType::Float1Bit, "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]", "FF FF 00 10 03"},
      {VectorType::Float8, "[0,255]", "00 FF 00 00 00 00 80 3F 00 00 00 00 00 02 04"},
      {VectorType::Float32Dense, "[]", ""},
      {VectorType::Float32Sparse, "[]", "00 00 00 00 09"},
      {VectorType::Float8, "[]", "00 00 00 00 00 00 00 00 00 00 04"},
  };
  for (const auto& c : cases) {
    Vector v = must(vector_from_text(c.t, c.text));
    // Serialising takes the vector over, which is why it is moved in and the check below uses a
    // vector read back from the blob.
    auto blob = vector_serialize(std::move(v));
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(to_hex(blob->as_blob()), c.blob) << c.text;
    if (std::string_view(c.text) == "[]" && c.t == VectorType::Float8) continue;  // zero dims are not read back
    auto back = Vector::from_vec(blob->as_blob());
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->vector_type, c.t);
    EXPECT_EQ(vector_to_text(*back), c.text);
  }
  // Every 1-bit and 8-bit dimension count up to 40 survives the round trip.
  for (uint64_t d = 1; d <= 40; ++d) {
    std::string text = "[";
    // The pattern 1, -1, -1, 1 and so on uses just the two values a 1-bit vector can hold. With 8
    // bits they sit at levels 255 and 0, so both types should print the text unchanged. Counts up
    // to 40 pass through each filling of the last bit byte and each amount of 8-bit padding.
    for (uint64_t i = 0; i < d; ++i) text += (i ? "," : "") + std::to_string(i % 3 == 0 ? 1 : -1);
    text += "]";
    for (VectorType t : {VectorType::Float1Bit, VectorType::Float8}) {
      auto blob = vector_serialize(must(vector_from_text(t, text)));
      auto back = Vector::from_vec(blob->as_blob());
      ASSERT_TRUE(back.has_value()) << d;
      EXPECT_EQ(back->dims, d);
      EXPECT_EQ(vector_to_text(*back), text);
    }
  }
}

TEST(VectorText, ParseAndPrint) {
  // 1e39 is beyond the largest single-precision number, so it is refused for f32 and accepted for
  // f64, where it prints in full digits without an exponent. A negative zero survives as -0 in
  // dense form, but sparse form does not store zeros and prints it as 0. In 1-bit form positive
  // elements become 1 and the rest -1.
  struct Case { VectorType t; const char* text; const char* want; } cases[] = {
      {VectorType::Float32Dense, "[1,2,3]", "3 [1,2,3]"},
      {VectorType::Float32Dense, "  \n[ 1 , 2 , 3 ]\t", "3 [1,2,3]"},
      {VectorType::Float32Dense, "1,2,3", "Conversion error: Invalid vector value"},
      {VectorType::Float32Dense, "[1,2,3", "Conversion error: Invalid vector value"},
      {VectorType::Float32Dense, "[1,,2]", "Conversion error: Invalid vector value"},
      {VectorType::Float32Dense, "[1,2,]", "Conversion error: Invalid vector value"},
      {VectorType::Float32Dense, "[]", "0 []"},
      {VectorType::Float64Dense, "[   ]", "0 []"},
      {VectorType::Float1Bit, "[]", "Conversion error: empty vector not supported for this type"},
      {VectorType::Float32Dense, "[1e39]", "Conversion error: Invalid vector value"},
      {VectorType::Float64Dense, "[1e39]", "1 [1000000000000000000000000000000000000000]"},
      {VectorType::Float32Dense, "[nan]", "Conversion error: Invalid vector value"},
      {VectorType::Float64Dense, "[inf]", "Conversion error: Invalid vector value"},
      {VectorType::Float32Dense, "[+1.5e2]", "1 [150]"},
      {VectorType::Float32Dense, "[0.1]", "1 [0.1]"},
      {VectorType::Float64Dense, "[0.1]", "1 [0.1]"},
      {VectorType::Float32Dense, "[1e-7, 1e20, -0.0]", "3 [0.0000001,100000000000000000000,-0]"},
      {VectorType::Float32Sparse, "[0, 1.5, 0, -2]", "4 [0,1.5,0,-2]"},
      {VectorType::Float32Sparse, "[-0.0]", "1 [0]"},
      {VectorType::Float1Bit, "[0.5, 0, -1]", "3 [1,-1,-1]"},
      {VectorType::Float8, "[3, 3, 3]", "3 [3,3,3]"},
      {VectorType::Float8, "[0, 255]", "2 [0,255]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_as(c.t, c.text), c.want) << c.text;
  Vector sp = must(vector_from_text(VectorType::Float32Sparse, "[0, 1.5, 0, -2]"));
  // Zeros are left out, so two entries stand for four dimensions.
  EXPECT_EQ(sp.as_f32_sparse().idx.size(), 2u);
  // In single precision 1 / (2/255) is 127.49999, so the middle value
  // lands on level 127.
  Vector q = must(vector_from_text(VectorType::Float8, "[0, 1, 2]"));
  F8Data f = q.as_f8_data();
  EXPECT_EQ(std::vector<uint8_t>(f.q.begin(), f.q.end()), (std::vector<uint8_t>{0, 127, 255}));
  // The scale is the range divided by the highest level: from 0 to 2 over 255 steps.
  EXPECT_FLOAT_EQ(f.scale, 2.0f / 255);
}

TEST(VectorOperations, Conversions) {
  // Parses the text as the first type before converting it, so a lossy first type has already
  // taken its toll: [0.5, 0, -1] read as 1-bit is [1,-1,-1] before any conversion starts.
  auto convert_text = [](const char* text, VectorType from, VectorType to) {
    auto r = vector_convert(must(vector_from_text(from, text)), to);
    return r ? std::string(type_name(r->vector_type)) + " " + vector_to_text(*r) : r.error().to_string();
  };
  // Widening the single 0.1 to double exposes its rounding as 0.10000000149011612, while narrowing
  // the double 0.1 prints as 0.1 again. A 1-bit vector turned sparse keeps each element, since -1
  // is not zero.
  struct Case { const char* text; VectorType from, to; const char* want; } cases[] = {
      {"[0.5, 0, -1, nan]", VectorType::Float32Dense, VectorType::Float1Bit, ""},
      {"[0.5, 0, -1, 2]", VectorType::Float32Dense, VectorType::Float1Bit, "1bit [1,-1,-1,1]"},
      {"[0.5, 0, -1]", VectorType::Float1Bit, VectorType::Float32Dense, "f32 [1,-1,-1]"},
      {"[0.5, 0, -1]", VectorType::Float1Bit, VectorType::Float32Sparse, "sparse [1,-1,-1]"},
      {"[3, 3, 3]", VectorType::Float32Dense, VectorType::Float8, "f8 [3,3,3]"},
      {"[0, 1.5, 0, -2]", VectorType::Float32Sparse, VectorType::Float64Dense, "f64 [0,1.5,0,-2]"},
      {"[0.1, 0, 3]", VectorType::Float64Dense, VectorType::Float32Sparse, "sparse [0.1,0,3]"},
      {"[0.1]", VectorType::Float64Dense, VectorType::Float32Dense, "f32 [0.1]"},
      {"[0.1]", VectorType::Float32Dense, VectorType::Float64Dense, "f64 [0.10000000149011612]"},
      {"[0, 255]", VectorType::Float8, VectorType::Float64Dense, "f64 [0,255]"},
      {"[1, -2, 0]", VectorType::Float32Sparse, VectorType::Float8, "f8 [1,-2,0]"},
  };
  for (const auto& c : cases) {
    if (!*c.want) continue;
    EXPECT_EQ(convert_text(c.text, c.from, c.to), c.want) << c.text;
  }
  // NaN leaves its bit clear: only bit 0 of [0.5, 0, -1, NaN] is set.
  std::vector<float> with_nan = {0.5f, 0.0f, -1.0f, std::nanf("")};
  Vector bits = must(vector_convert(Vector::from_f32(with_nan), VectorType::Float1Bit));
  // Four dimensions fit in one byte, with the first element in the lowest bit.
  EXPECT_EQ(to_hex(bits.bin_data()), "01");
  // A 64-bit element is tested against zero before rounding to single.
  Vector tiny = must(vector_convert(Vector::from_f64({1e-60, 0.0}), VectorType::Float32Sparse));
  // 1e-60 is too small for single precision and would round to 0, yet it still takes an entry.
  // Testing after the rounding would leave none.
  EXPECT_EQ(tiny.as_f32_sparse().idx.size(), 1u);
  Vector q = must(vector_convert(Vector::from_f32({3, 3, 3}), VectorType::Float8));
  // Equal elements have no range, so the scale is 0 and the bias carries the value: any level
  // times 0 plus 3 gives 3, and no division by the range is involved.
  EXPECT_EQ(q.as_f8_data().scale, 0.0f);
  EXPECT_EQ(q.as_f8_data().bias, 3.0f);
}

TEST(VectorOperations, SliceAndConcat) {
  Vector dense = must(vector_from_text(VectorType::Float32Dense, "[1,2,3,4]"));
  // The end index is excluded, so 1 to 3 takes the second and third elements, and equal bounds
  // give an empty vector instead of an error.
  EXPECT_EQ(vector_to_text(must(vector_slice(dense, 1, 3))), "[2,3]");
  EXPECT_EQ(vector_to_text(must(vector_slice(dense, 1, 1))), "[]");
  Vector sp = must(vector_from_text(VectorType::Float32Sparse, "[0,5,0,7,9]"));
  // Entries inside the range move down by the start: indices 1 and 3 become 0 and 2, and index 4
  // falls outside. The dimension count comes from the bounds, not from the entries kept.
  Vector sl = must(vector_slice(sp, 1, 4));
  EXPECT_EQ(sl.dims, 3u);
  EXPECT_EQ(vector_to_text(sl), "[5,0,7]");
  Vector a = must(vector_from_text(VectorType::Float32Sparse, "[0,1,0]"));
  Vector b = must(vector_from_text(VectorType::Float32Sparse, "[2,0]"));
  Vector c = must(vector_concat(a, b));
  EXPECT_EQ(c.dims, 5u);
  EXPECT_EQ(vector_to_text(c), "[0,1,0,2,0]");
  // The second vector's indices are shifted by the dimensions of the first, not by its number of
  // entries: 0 plus 3 is 3.
  EXPECT_EQ(c.as_f32_sparse().idx[1], 3u);
  EXPECT_EQ(vector_to_text(must(vector_concat(dense, dense))), "[1,2,3,4,1,2,3,4]");
}

TEST(VectorDistances, EncodingsAndEdgeCases) {
  // An error becomes -999, a value none of the comparisons expects, so a failing call cannot pass
  // as a distance.
  auto d = [](Result<double> (*f)(const Vector&, const Vector&), VectorType t, const char* x, const char* y) {
    auto r = f(must(vector_from_text(t, x)), must(vector_from_text(t, y)));
    return r ? *r : -999.0;
  };
  using F = Result<double> (*)(const Vector&, const Vector&);
  // Each distance name is overloaded for vectors and for SQL arguments. The declared pointer type
  // selects the vector version.
  F cos = &vector_distance_cos, l2 = &vector_distance_l2, dot = &vector_distance_dot, jac = &vector_distance_jaccard;
  const auto f32 = VectorType::Float32Dense, f64 = VectorType::Float64Dense, sp = VectorType::Float32Sparse,
             f8 = VectorType::Float8;
  // For dense vectors zero lengths are given fixed answers: 0 when both are zero and 1 when one
  // is. Sparse and 8-bit vectors have no such rule and yield NaN further down.
  EXPECT_EQ(d(cos, f32, "[0,0]", "[0,0]"), 0.0);
  EXPECT_EQ(d(cos, f32, "[0,0]", "[1,2]"), 1.0);
  // For equal vectors rounding could push one minus the cosine slightly below zero, and a distance
  // must not be negative.
  EXPECT_GE(d(cos, f32, "[0.3,0.7,1.1]", "[0.3,0.7,1.1]"), 0.0);
  EXPECT_NEAR(d(cos, f32, "[0.3,0.7,1.1]", "[0.3,0.7,1.1]"), 0.0, 1e-6);
  EXPECT_NEAR(d(cos, f64, "[1,0]", "[0,1]"), 1.0, 1e-12);
  EXPECT_NEAR(d(cos, f32, "[1,0]", "[-1,0]"), 2.0, 1e-12);
  EXPECT_EQ(d(l2, f32, "[]", "[]"), 0.0);
  EXPECT_EQ(d(cos, f32, "[]", "[]"), 0.0);
  // The dot distance is the negated product, so an empty sum becomes negative zero. Comparing with
  // 0.0 cannot see that, hence the look at the sign bit.
  EXPECT_TRUE(std::signbit(d(dot, f32, "[]", "[]")));
  // An empty vector makes this the quotient of two zero sums, which is NaN.
  EXPECT_TRUE(std::isnan(d(jac, f32, "[]", "[]")));
  EXPECT_DOUBLE_EQ(d(l2, f64, "[0,3]", "[4,0]"), 5.0);
  // The products 4, 10 and 18 add up to 32, and the sign is turned so that a larger product means
  // a smaller distance.
  EXPECT_DOUBLE_EQ(d(dot, f32, "[1,2,3]", "[4,5,6]"), -32.0);
  // Sums of the element-wise minimum and maximum replace set sizes: minima 1 + 1 over maxima 2 + 2
  // leave 1 - 0.5.
  EXPECT_DOUBLE_EQ(d(jac, f32, "[1,2]", "[2,1]"), 1.0 - 2.0 / 4.0);
  EXPECT_DOUBLE_EQ(d(jac, f64, "[1,2]", "[2,1]"), 0.5);
  // Sparse: no shared index.
  EXPECT_TRUE(std::signbit(d(dot, sp, "[1,0]", "[0,1]")));
  EXPECT_EQ(d(dot, sp, "[1,0]", "[0,1]"), 0.0);
  EXPECT_EQ(d(cos, sp, "[1,0]", "[0,1]"), 1.0);
  EXPECT_TRUE(std::isnan(d(cos, sp, "[0,0]", "[0,1]")));
  EXPECT_DOUBLE_EQ(d(l2, sp, "[0,3,0]", "[4,0,0]"), 5.0);
  // Index 2 is stored on one side only and adds nothing, which leaves 3 + 8 = 11, negated.
  EXPECT_DOUBLE_EQ(d(dot, sp, "[1,2,0]", "[3,4,5]"), -11.0);
  // An index missing on one side counts as 0 there: the minima are 0, 0 and 2, the maxima 1, 3 and
  // 2.
  EXPECT_NEAR(d(jac, sp, "[1,0,2]", "[0,3,2]"), 1.0 - 2.0 / 6.0, 1e-7);
  // 1-bit: bits 101 and 011.
  Vector a = *Vector::from_vec(hex("05 0D 03")), b = *Vector::from_vec(hex("06 0D 03"));
  // For 1-bit vectors this distance counts differing bits, here the first two, so it can exceed
  // the range of a cosine.
  EXPECT_EQ(*vector_distance_cos(a, b), 2.0);
  // Bits stand for 1 and -1, so the product of [1,-1,1] and [-1,1,1] is -1 and its negation is 1.
  EXPECT_EQ(*vector_distance_dot(a, b), 1.0);
  // One bit is set in both vectors and three are set in at least one.
  EXPECT_DOUBLE_EQ(*vector_distance_jaccard(a, b), 1.0 - 1.0 / 3.0);
  EXPECT_EQ(vector_distance_l2(a, b).error().to_string(),
            "Conversion error: L2 distance is not supported for float1bit vectors");
  // 8-bit: the closed forms agree with the dequantised values.
  EXPECT_NEAR(d(dot, f8, "[0,1,2]", "[2,1,0]"), -(127 * 2.0 / 255) * (127 * 2.0 / 255), 1e-6);
  // Both elements differ by 255, which gives the square root of 2 times 255 squared.
  EXPECT_NEAR(d(l2, f8, "[0,255]", "[255,0]"), std::sqrt(2.0) * 255, 1e-9);
  EXPECT_TRUE(std::isnan(d(cos, f8, "[0,0]", "[0,0]")));
  // [255,255] has scale 0 and bias 255, so this also covers a vector without range: minima 0 + 255
  // over maxima 255 + 255.
  EXPECT_NEAR(d(jac, f8, "[0,255]", "[255,255]"), 0.5, 1e-9);
  // NaN elements: minimum and maximum ignore the NaN side.
  Vector n1 = Vector::from_f32({std::nanf(""), 1.0f}), n2 = Vector::from_f32({2.0f, 1.0f});
  // The NaN beside 2 counts as 2 in both sums, so 3 over 3 leaves a distance of 0.
  EXPECT_DOUBLE_EQ(*vector_distance_jaccard(n1, n2), 0.0);
  // Dimensions are compared before encodings.
  auto r = vector_distance_cos(must(vector_from_text(f32, "[1,2,3]")), must(vector_from_text(f64, "[1,2,3,4]")));
  // This pair differs in both dimension and type, so the message shows which check comes first.
  EXPECT_EQ(r.error().to_string(), "Conversion error: Vectors must have the same dimensions");
  r = vector_distance_cos(must(vector_from_text(f32, "[1,2,3]")), must(vector_from_text(f64, "[1,2,3]")));
  EXPECT_EQ(r.error().to_string(), "Conversion error: Vectors must be of the same type");
}

// The SIMD kernels against a plain loop in double precision, on lengths
// around the vector width and unaligned data.
TEST(VectorDistances, KernelsMatchPlainLoop) {
  // A fixed seed repeats the same numbers on each run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  // Lengths just below, at and above 8 and 16 exercise the elements left over after the last full
  // group, and 1031 does so after a long run.
  for (size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u, 1024u, 1031u}) {
    // The extra bytes let the floats start at offsets 1 and 3, so the two inputs are misaligned by
    // different amounts.
    std::vector<uint8_t> ba(4 * n + 1), bb(4 * n + 3);
    std::vector<float> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      x[i] = u(rng);
      y[i] = u(rng);
    }
    // An empty std::vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) {
      std::memcpy(ba.data() + 1, x.data(), 4 * n);
      std::memcpy(bb.data() + 3, y.data(), 4 * n);
    }
    Vector a = must(Vector::from_data_with_dims(VectorType::Float32Dense, std::nullopt, std::span<const uint8_t>(ba).subspan(1), 0));
    Vector b = must(Vector::from_data_with_dims(VectorType::Float32Dense, std::nullopt, std::span<const uint8_t>(bb).subspan(3), 0));
    double ab = 0, aa = 0, bbs = 0, l2 = 0;
    for (size_t i = 0; i < n; ++i) {
      ab += double(x[i]) * y[i];
      aa += double(x[i]) * x[i];
      bbs += double(y[i]) * y[i];
      l2 += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
    }
    // Length 0 would divide zero by zero here, so the reference uses the fixed answer 0 that the
    // distance gives for empty dense vectors.
    double cos = n == 0 ? 0.0 : 1 - ab / std::sqrt(aa * bbs);
    // Single-precision sums drift from the double reference, so they get looser bounds than the
    // f64 versions below, which have to agree within 1e-12.
    EXPECT_NEAR(*vector_distance_cos(a, b), cos, 1e-5) << n;
    EXPECT_NEAR(*vector_distance_dot(a, b), -ab, 1e-4) << n;
    EXPECT_NEAR(*vector_distance_l2(a, b), std::sqrt(l2), 1e-4) << n;
    std::vector<double> xd(x.begin(), x.end()), yd(y.begin(), y.end());
    EXPECT_NEAR(*vector_distance_cos(Vector::from_f64(xd), Vector::from_f64(yd)), cos, 1e-12) << n;
    EXPECT_NEAR(*vector_distance_dot(Vector::from_f64(xd), Vector::from_f64(yd)), -ab, 1e-12) << n;
    EXPECT_NEAR(*vector_distance_l2(Vector::from_f64(xd), Vector::from_f64(yd)), std::sqrt(l2), 1e-12) << n;
  }
}

TEST(VectorFunctions, SqlSurface) {
  EXPECT_EQ(blob_hex(vector32(Args{T("[1,2]")}.span())), "00 00 80 3F 00 00 00 40");
  // The type byte 01 is accepted on input but not written back, so a dense f32 result has one form
  // whichever way it arrived.
  EXPECT_EQ(blob_hex(vector32(Args{B(hex("00 00 80 3F 00 00 00 40 01"))}.span())), "00 00 80 3F 00 00 00 40");
  EXPECT_EQ(blob_hex(vector64(Args{T("[1]")}.span())), "00 00 00 00 00 00 F0 3F 02");
  Value v64 = *vector64(Args{T("[0.1]")}.span());
  Value v32 = *vector32(Args{v64}.span());
  // Narrowing the double must give the same four bytes as parsing the text straight into single
  // precision.
  EXPECT_EQ(blob_hex(vector32(Args{v64}.span())), blob_hex(vector32(Args{T("[0.1]")}.span())));
  EXPECT_EQ(*vector_extract(Args{*vector64(Args{v32}.span())}.span()), Value::text("[0.10000000149011612]"));
  EXPECT_EQ(*vector_extract(Args{B({})}.span()), Value::text("[]"));
  EXPECT_EQ(*vector_extract(Args{*vector1bit(Args{T("[0.5,0,-1]")}.span())}.span()), Value::text("[1,-1,-1]"));
  EXPECT_EQ(*vector_extract(Args{*vector32_sparse(Args{T("[0,1.5,0,-2]")}.span())}.span()), Value::text("[0,1.5,0,-2]"));
  EXPECT_EQ(*vector_extract(Args{*vector8(Args{T("[0,255]")}.span())}.span()), Value::text("[0,255]"));
  EXPECT_EQ(*vector_distance_cos(Args{T("[1,0]"), T("[0,1]")}.span()), Value::real(1.0));
  // Two empty sparse vectors have no length to divide by, so the SQL function returns NULL instead
  // of an error or a number.
  EXPECT_TRUE(vector_distance_cos(Args{*vector32_sparse(Args{T("[]")}.span()), *vector32_sparse(Args{T("[]")}.span())}.span())->is_null());
  EXPECT_EQ(*vector_distance_l2(Args{T("[0,3]"), T("[4,0]")}.span()), Value::real(5.0));
  // Argument 1 is the start and 2 the excluded end, so the element 2 is left, whose
  // single-precision bytes are 00 00 00 40.
  EXPECT_EQ(blob_hex(vector_slice(Args{T("[1,2,3]"), I(1), I(2)}.span())), "00 00 00 40");
  EXPECT_EQ(blob_hex(vector_concat(Args{T("[1]"), T("[2]")}.span())), "00 00 80 3F 00 00 00 40");
  // Several entries break more than one rule and so pin the order of the checks. Slicing a 1-bit
  // vector from 0 to 3 reports the range although the type is unsupported too, and a first
  // argument that is no vector is reported before indices that are no integers.
  struct Err { Result<Value> r; const char* want; } errors[] = {
      {vector32(Args{}.span()), "Conversion error: vector32 requires exactly one argument"},
      {vector32_sparse(Args{}.span()), "Conversion error: vector32_sparse requires exactly one argument"},
      {vector64(Args{}.span()), "Conversion error: vector64 requires exactly one argument"},
      {vector8(Args{}.span()), "Conversion error: vector8 requires exactly one argument"},
      {vector1bit(Args{}.span()), "Conversion error: vector1bit requires exactly one argument"},
      {vector_extract(Args{}.span()), "Conversion error: vector_extract requires exactly one argument"},
      {vector_extract(Args{T("[1]")}.span()), "Conversion error: Expected blob value"},
      {vector_extract(Args{N()}.span()), "Conversion error: Expected blob value"},
      {vector_distance_cos(Args{T("[1]")}.span()), "Conversion error: vector_distance_cos requires exactly two arguments"},
      {vector_distance_l2(Args{}.span()), "Conversion error: distance_l2 requires exactly two arguments"},
      {vector_distance_jaccard(Args{}.span()), "Conversion error: distance_jaccard requires exactly two arguments"},
      {vector_distance_dot(Args{}.span()), "Conversion error: distance_dot requires exactly two arguments"},
      {vector_distance_cos(Args{N(), T("[1]")}.span()), "Conversion error: Invalid vector type"},
      {vector32(Args{I(5)}.span()), "Conversion error: Invalid vector type"},
      {vector_concat(Args{T("[1]")}.span()), "Invalid argument supplied: concat requires exactly two arguments"},
      {vector_concat(Args{T("[1]"), *vector64(Args{T("[1]")}.span())}.span()), "Conversion error: Mismatched vector types"},
      {vector_concat(Args{*vector8(Args{T("[1]")}.span()), *vector8(Args{T("[1]")}.span())}.span()),
       "Conversion error: vector_concat is not supported for float1bit/float8 vectors"},
      {vector_slice(Args{T("[1]")}.span()), "Invalid argument supplied: vector_slice requires exactly three arguments"},
      {vector_slice(Args{I(1), T("x"), T("y")}.span()), "Conversion error: Invalid vector type"},
      {vector_slice(Args{T("[1,2]"), R(0), I(1)}.span()), "Invalid argument supplied: start index must be an integer"},
      {vector_slice(Args{T("[1,2]"), I(0), R(2.0)}.span()), "Invalid argument supplied: end_index must be an integer"},
      {vector_slice(Args{T("[1,2]"), I(-1), I(1)}.span()), "Invalid argument supplied: start index and end_index must be non-negative"},
      {vector_slice(Args{T("[1,2]"), I(2), I(1)}.span()), "Invalid argument supplied: start index must not be greater than end index"},
      {vector_slice(Args{T("[1,2]"), I(0), I(3)}.span()), "Conversion error: vector_slice range out of bounds"},
      {vector_slice(Args{*vector1bit(Args{T("[1,2]")}.span()), I(0), I(3)}.span()), "Conversion error: vector_slice range out of bounds"},
      {vector_slice(Args{*vector1bit(Args{T("[1,2]")}.span()), I(0), I(1)}.span()),
       "Conversion error: vector_slice is not supported for float1bit/float8 vectors"},
  };
  for (auto& e : errors) {
    ASSERT_FALSE(e.r.has_value()) << e.want;
    EXPECT_EQ(e.r.error().to_string(), e.want);
  }
}

// Five bytes of sparse blob may claim four billion dimensions: whatever
// would be built densely from it is refused instead of allocated.
TEST(VectorFunctions, HugeSparseDimsAreRefusedNotAllocated) {
  // The blob holds no entries and a dimension count of 4294967295. As dense f32 this would need
  // about 17 gigabytes, so the size has to be checked before memory is requested.
  Value huge = B(hex("FF FF FF FF 09"));
  for (auto f : {&vector32, &vector64, &vector8, &vector1bit, &vector_extract}) {
    auto r = f(Args{huge}.span());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Runtime error: string or blob too big");
  }
  // Distances walk the stored entries, of which there are none, so the huge count costs nothing
  // and the undefined cosine becomes NULL.
  EXPECT_TRUE(vector_distance_cos(Args{huge, huge}.span())->is_null());
  // The slice stays sparse and takes its dimension count from the bounds, so 2 is written where
  // the huge number stood.
  EXPECT_EQ(blob_hex(vector_slice(Args{huge, I(0), I(2)}.span())), "02 00 00 00 09");
  EXPECT_EQ(blob_hex(vector32_sparse(Args{huge}.span())), "FF FF FF FF 09");
  // The sum of the two counts is 8589934590, which would wrap around in 32 bits and produce a
  // vector with wrong dimensions.
  auto r = vector_concat(Args{huge, huge}.span());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Conversion error: concatenated sparse vector has more dims than its 32-bit field holds");
}
