/*
 * Checks arrays in their two forms, a record blob and brace-delimited text such as {1,2}, and the
 * struct and union values built on the same record layout. The ArrayValue tests cover conversion
 * between the forms, and the ArrayFunctions tests run functions over both. Inputs come from hex,
 * which can spell damaged bytes, or from stored, which parses text and encodes it. Results are
 * compared as strings whose prefix gives the kind, as in i:1 or t:a, with E: for errors. Damaged
 * input yields NULL from some functions and an error from others, and callers may rely on which.
 */
#include <gtest/gtest.h>

#include "quarn_core/functions/array_functions.h"
#include "quarn_core/functions/array_value.h"
#include "quarn_core/functions/struct_union.h"
#include "tests/quarn_core/functions/show_value.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

namespace {

// Two digits make one byte, so "0209" gives 02 09. An odd digit at the end is dropped, and
// std::stoi throws on a pair that holds no hex number.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The stored form of an array written in the text form.
Value stored(std::string_view text) {
  auto v = parse_text_array(text);
  // A failed EXPECT lets the code run on to the dereference below, so text must be a valid array.
  EXPECT_TRUE(v.has_value()) << text;
  return *values_to_record_blob(*v);
}

// The text form of a stored array result, or its rendering otherwise.
std::string shown(const Result<Value>& r) {
  if (r && r->is_blob()) {
    // The E: prefix matches what show_value gives for an error, so expectations look the same
    // whichever step failed.
    auto t = format_text_array(r->as_blob());
    return t ? *t : "E:" + t.error().to_string();
  }
  return show_value(r);
}

// How a text reads: each element rendered, or "not" when it is no array.
std::string reads(std::string_view text) {
  auto v = parse_text_array(text);
  if (!v) return "not";
  std::string out;
  for (const Value& e : *v) out += (out.empty() ? "" : " ") + show_value(e);
  return "[" + out + "]";
}

}  // namespace

TEST(ArrayValue, StoredForm) {
  // An empty array is one byte: a header whose size, 1, counts only itself.
  EXPECT_EQ(show_value(values_to_record_blob({})), "b:01");
  // 03 is the header size including itself, 09 the serial type for the constant 1, which needs no
  // body, and 0F (15) a text of (15 - 13) / 2 = 1 byte, the 61 that follows.
  EXPECT_EQ(show_value(*values_to_record_blob(std::vector<Value>{I(1), T("a")})), "b:03090F61");
  auto back = array_values_from_blob(hex("03090F61"));
  ASSERT_TRUE(back);
  EXPECT_EQ(show_value((*back)[1]), "t:a");
  // Each row breaks the record at another place: 80 promises a further varint byte that is absent,
  // 05 claims five header bytes in a blob of one, 00 is too short to hold the size itself, 0281
  // stops inside a serial type, and 0204 names a 4-byte integer with no body.
  struct Bad { const char* bytes; const char* err; } bad[] = {
      {"", "Corrupt database: Invalid varint"},
      {"80", "Corrupt database: Invalid varint"},
      {"05", "Corrupt database: Payload too small for indicated header size"},
      {"00", "Corrupt database: Payload too small for indicated header size"},
      {"0281", "Corrupt database: Invalid varint"},
      {"0204", "Corrupt database: Invalid 4-byte int"},
  };
  for (const auto& b : bad) {
    auto r = array_values_from_blob(hex(b.bytes));
    ASSERT_FALSE(r) << b.bytes;
    EXPECT_EQ(r.error().to_string(), b.err) << b.bytes;
  }
  // A NaN body reads as NULL.
  EXPECT_EQ(show_value((*array_values_from_blob(hex("02077FF8000000000000")))[0]), "NULL");
}

// An unquoted element that spells a number becomes one: 007 is the integer 7, and
// 9223372036854775808, one past the largest 64-bit integer, turns real. Infinity, NaN and 1e400,
// too large for a double, spoil the whole array, while 1e-400 sinks to 0.0. Near misses such as
// 1e5x stay text.
TEST(ArrayValue, TextFormReading) {
  // Braces do not nest, so {{1,2},{3}} splits into the three texts {1 and 2} and {3}. An empty
  // element is accepted before a comma but not after the last one. A backslash turns n, t and r
  // into control characters and otherwise yields the next character itself, even one of several
  // bytes; an escaped quote does not close the element.
  struct Case { const char* text; const char* want; } cases[] = {
      {"{}", "[]"},
      {"{ }", "[]"},
      {"{\t}", "[]"},
      {" {1} ", "[i:1]"},
      {"", "not"},
      {"{", "not"},
      {"1,2", "not"},
      {"{1,2", "not"},
      {"{1, -2 ,+3}", "[i:1 i:-2 i:3]"},
      {"{007}", "[i:7]"},
      {"{9223372036854775808}", "[r:9.223372036854776e18]"},
      {"{null,NULL}", "[NULL NULL]"},
      {"{\"null\"}", "[t:null]"},
      {"{1.5e3,.5,5.}", "[r:1500.0 r:0.5 r:5.0]"},
      {"{inf}", "not"},
      {"{-Infinity}", "not"},
      {"{nan}", "not"},
      {"{1e400}", "not"},
      {"{1e-400}", "[r:0.0]"},
      {"{abc, x y}", "not"},
      {"{\"x y\"}", "[t:x y]"},
      {"{,1}", "[t: i:1]"},
      {"{1,}", "not"},
      {"{1, }", "not"},
      {"{1 2}", "not"},
      {"{\"a\\\"b\\q\"}", "[t:a\"bq]"},
      {"{\"a\\\"}", "not"},
      {"{\"", "not"},
      {"{\"\\\xC3\xA9\"}", "[t:\xC3\xA9]"},
      {"{\"\\n\\t\\r\"}", "[t:\n\t\r]"},
      {"{{1,2},{3}}", "[t:{1 t:2} t:{3}]"},
      {"{+,-}", "[t:+ t:-]"},
      {"{1e5x}", "[t:1e5x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.text), c.want) << c.text;
}

TEST(ArrayValue, TextFormWriting) {
  auto write = [](std::vector<Value> vs) { return *format_text_array(values_to_record_blob(vs)->as_blob()); };
  EXPECT_EQ(write({I(1), R(2.0), R(0.1), N()}), "{1,2.0,0.1,NULL}");
  // Quotes go round whatever would read back differently or not at all: empty text, the word null,
  // separators. Control characters, including 7F and U+0085, are escaped as well.
  EXPECT_EQ(write({T(""), T("null"), T("a,b"), T("a\tb"), T("\x01"), T("\x7f"), T("\xC2\x85")}),
            "{\"\",\"null\",\"a,b\",\"a\\tb\",\"\\u0001\",\"\\u007f\",\"\\u0085\"}");
  // The literal is split before b because b is a hex digit and would otherwise be taken into the
  // \x83 escape. That character, U+2003, is a wide space: it forces quotes but is written as it
  // is.
  EXPECT_EQ(write({T("q\"\\"), T("{x}"), T("a\xE2\x80\x83" "b"), T("plain")}),
            "{\"q\\\"\\\\\",\"{x}\",\"a\xE2\x80\x83" "b\",plain}");
  // Reals are written without an exponent, however long that gets, and negative zero loses its
  // sign.
  EXPECT_EQ(write({R(-0.0), R(1e-7), R(1e20), R(1.0 / 0.0), R(-1.0 / 0.0)}),
            "{0.0,0.0000001,100000000000000000000.0,inf,-inf}");
  EXPECT_EQ(write({B({0x0a, 0x1b})}), "{\"X'0A1B'\"}");
  // No bytes at all format as an empty array here, though array_values_from_blob and
  // compare_arrays report an invalid varint for them.
  EXPECT_EQ(*format_text_array({}), "{}");
  EXPECT_EQ(*format_text_array(hex("01")), "{}");
  EXPECT_EQ(format_text_array(hex("FF")).error().to_string(), "Corrupt database: Invalid varint");
}

TEST(ArrayValue, LengthsAndOrder) {
  auto len = [](Value v) { auto n = compute_array_length(v.as_ref()); return n ? std::to_string(*n) : "none"; };
  EXPECT_EQ(len(T("{}")), "0");
  EXPECT_EQ(len(B(hex("01"))), "0");
  EXPECT_EQ(len(B(hex("0209"))), "1");
  EXPECT_EQ(len(B({})), "none");
  EXPECT_EQ(len(I(5)), "none");
  EXPECT_EQ(len(B(hex("0309"))), "none");
  // The header ends inside its second serial type; the one complete type before it still counts.
  EXPECT_EQ(len(B(hex("030981"))), "1");
  auto dim = [](Value v, int64_t d) {
    auto n = compute_array_length_at_dim(v.as_ref(), d);
    return n ? std::to_string(*n) : "none";
  };
  Value inner = stored("{1,2,3}");
  Value nested = *values_to_record_blob(std::vector<Value>{inner, I(4)});
  // Dimension 2 is the length of the inner array {1,2,3}, although its neighbour 4 is no array.
  // Dimension 3 finds only integers and gives nothing.
  EXPECT_EQ(dim(nested, 2), "3");
  EXPECT_EQ(dim(nested, 1), "2");
  EXPECT_EQ(dim(nested, 3), "none");
  EXPECT_EQ(dim(T("{1,2}"), 2), "none");
  EXPECT_EQ(dim(T("{1}"), 0), "none");
  EXPECT_EQ(dim(T("{1}"), -1), "none");
  auto cmp = [](std::string_view a, std::string_view b) {
    auto r = compare_arrays(stored(a).as_blob(), stored(b).as_blob());
    return *r < 0 ? "<" : (*r > 0 ? ">" : "=");
  };
  // The first unequal pair decides, and a shorter array that matches so far comes first. Integers
  // and reals compare by value; NULL sorts lowest and, as tested further down, a blob sorts above
  // text.
  EXPECT_STREQ(cmp("{1,2}", "{1,2,0}"), "<");
  EXPECT_STREQ(cmp("{1,2}", "{1.0,2.0}"), "=");
  EXPECT_STREQ(cmp("{NULL}", "{0}"), "<");
  EXPECT_STREQ(cmp("{2}", "{1,9}"), ">");
  EXPECT_STREQ(cmp("{b}", "{abc}"), ">");
  Value blob_elem = *values_to_record_blob(std::vector<Value>{B({0})});
  EXPECT_TRUE(*compare_arrays(blob_elem.as_blob(), stored("{zzz}").as_blob()) > 0);
  EXPECT_EQ(compare_arrays({}, stored("{}").as_blob()).error().to_string(), "Corrupt database: Invalid varint");
}

TEST(ArrayValue, Element) {
  Value a = stored("{10,20,30}");
  // Positions start at 1, and a position outside the array gives NULL; negative ones do not count
  // from the end.
  auto at = [&](int64_t i) { return show_value(array_element(a.as_blob(), i)); };
  EXPECT_EQ(at(1), "i:10");
  EXPECT_EQ(at(3), "i:30");
  EXPECT_EQ(at(4), "NULL");
  EXPECT_EQ(at(0), "NULL");
  EXPECT_EQ(at(-1), "NULL");
  // Type 11 is a text of two bytes, but 61 FF is not valid UTF-8, so the element comes back as a
  // blob.
  EXPECT_EQ(show_value(array_element(hex("03091161FF"), 2)), "b:61FF");
  // Type 15 (21) claims four bytes of text where one is present. In the next case the reserved
  // type 0A stands before the wanted element. Both give NULL, where struct_field would report an
  // error.
  EXPECT_EQ(show_value(array_element(hex("03091561"), 2)), "NULL");
  EXPECT_EQ(show_value(array_element(hex("030A0901"), 2)), "NULL");
  EXPECT_EQ(show_value(array_element({}, 1)), "NULL");
}

TEST(ArrayFunctions, BuildAndSearch) {
  Value s12 = stored("{1,2}"), s1 = stored("{1}");
  // NULL counts as an empty array when appending or prepending, but a value that is no array gives
  // NULL, and so does concatenating with NULL.
  EXPECT_EQ(shown(exec_array_append(N().as_ref(), I(5).as_ref())), "{5}");
  EXPECT_EQ(shown(exec_array_append(I(7).as_ref(), I(5).as_ref())), "NULL");
  EXPECT_EQ(shown(exec_array_append(s1.as_ref(), N().as_ref())), "{1,NULL}");
  EXPECT_EQ(shown(exec_array_append(T("{1}").as_ref(), I(2).as_ref())), "{1,2}");
  EXPECT_EQ(shown(exec_array_append(T("{1").as_ref(), I(2).as_ref())), "NULL");
  EXPECT_EQ(shown(exec_array_prepend(s12.as_ref(), I(0).as_ref())), "{0,1,2}");
  EXPECT_EQ(shown(exec_array_prepend(N().as_ref(), I(0).as_ref())), "{0}");
  EXPECT_EQ(shown(exec_array_cat(s1.as_ref(), N().as_ref())), "NULL");
  EXPECT_EQ(shown(exec_array_cat(N().as_ref(), s1.as_ref())), "NULL");
  EXPECT_EQ(show_value(exec_array_cat(T("{}").as_ref(), T("{}").as_ref())), "b:01");
  // Matching is by value, so removing 1 also takes out 1.0. NULL matches only NULL, both here and
  // in the search functions below.
  EXPECT_EQ(shown(exec_array_remove(T("{1,NULL,1.0,2}").as_ref(), I(1).as_ref())), "{NULL,2}");
  EXPECT_EQ(shown(exec_array_remove(T("{1,NULL}").as_ref(), N().as_ref())), "{1}");
  EXPECT_EQ(show_value(exec_array_contains(s12.as_ref(), R(2.0).as_ref())), "i:1");
  EXPECT_EQ(show_value(exec_array_contains(T("{NULL}").as_ref(), N().as_ref())), "i:1");
  EXPECT_EQ(show_value(exec_array_contains(T("{\"1\"}").as_ref(), I(1).as_ref())), "i:0");
  EXPECT_EQ(show_value(exec_array_contains(N().as_ref(), I(1).as_ref())), "NULL");
  // An unreadable blob contains nothing, so the answer is 0, while exec_array_position gives NULL
  // for the same bytes.
  EXPECT_EQ(show_value(exec_array_contains(B({0xFF}).as_ref(), I(1).as_ref())), "i:0");
  // Type 02 needs two bytes and only one follows, yet the 1 in front of it is found.
  EXPECT_EQ(show_value(exec_array_contains(B(hex("03090204")).as_ref(), I(1).as_ref())), "i:1");
  EXPECT_EQ(show_value(exec_array_position(B({0xFF}).as_ref(), I(1).as_ref())), "NULL");
  EXPECT_EQ(show_value(exec_array_position(T("{5,6,5}").as_ref(), I(5).as_ref())), "i:1");
  EXPECT_EQ(show_value(exec_array_position(stored("{5,6,5}").as_ref(), I(6).as_ref())), "i:2");
  EXPECT_EQ(show_value(exec_array_position(T("{5}").as_ref(), I(6).as_ref())), "NULL");
  EXPECT_EQ(show_value(exec_array_overlap(T("{1,2}").as_ref(), T("{3,2.0}").as_ref())), "i:1");
  EXPECT_EQ(show_value(exec_array_overlap(T("{}").as_ref(), T("{1}").as_ref())), "i:0");
  // An empty second array is contained in any array; a NULL in it must be matched by a NULL in the
  // first.
  EXPECT_EQ(show_value(exec_array_contains_all(T("{1,2,3}").as_ref(), T("{}").as_ref())), "i:1");
  EXPECT_EQ(show_value(exec_array_contains_all(T("{1}").as_ref(), T("{1,NULL}").as_ref())), "i:0");
  EXPECT_EQ(show_value(exec_array_overlap(I(1).as_ref(), T("{1}").as_ref())), "NULL");
}

TEST(ArrayFunctions, SliceLengthAndStrings) {
  Value a = stored("{1,2,3,4}");
  auto slice = [&](Value s, Value e) { return shown(exec_array_slice(a.as_ref(), s.as_ref(), e.as_ref())); };
  // Both ends are inclusive and start at 1. They are clamped to the array, so 0 to 2 gives the
  // first two elements and the extreme 64-bit values give the whole.
  EXPECT_EQ(slice(I(2), I(3)), "{2,3}");
  EXPECT_EQ(slice(I(0), I(2)), "{1,2}");
  EXPECT_EQ(slice(I(3), I(99)), "{3,4}");
  EXPECT_EQ(slice(I(3), I(2)), "{}");
  // A NULL start means the beginning, but a NULL end leaves nothing. The real 2.0 is not read as
  // 2: the slice begins at the first element.
  EXPECT_EQ(slice(N(), I(2)), "{1,2}");
  EXPECT_EQ(slice(I(2), N()), "{}");
  EXPECT_EQ(slice(R(2.0), I(3)), "{1,2,3}");
  EXPECT_EQ(slice(I(INT64_MIN), I(INT64_MAX)), "{1,2,3,4}");
  Value comma = T(","), empty = T(""), nul;
  ValueRef cr = comma.as_ref(), er = empty.as_ref();
  // The third argument is a pointer so that it can be left out. When given, pieces equal to it
  // become NULL; here that is the empty piece between the two commas.
  EXPECT_EQ(shown(exec_string_to_array(T("a,b,,c").as_ref(), cr, nullptr)), "{a,b,\"\",c}");
  EXPECT_EQ(shown(exec_string_to_array(T("a,b,,c").as_ref(), cr, &er)), "{a,b,NULL,c}");
  // A NULL delimiter splits into characters, and an empty one does not split at all. They also
  // part ways on empty input: NULL gives no elements, a real delimiter gives one empty text.
  EXPECT_EQ(shown(exec_string_to_array(T("abc").as_ref(), nul.as_ref(), nullptr)), "{a,b,c}");
  EXPECT_EQ(shown(exec_string_to_array(T("abc").as_ref(), er, nullptr)), "{abc}");
  EXPECT_EQ(shown(exec_string_to_array(T("").as_ref(), cr, nullptr)), "{\"\"}");
  EXPECT_EQ(shown(exec_string_to_array(T("").as_ref(), nul.as_ref(), nullptr)), "{}");
  EXPECT_EQ(shown(exec_string_to_array(N().as_ref(), cr, nullptr)), "NULL");
  // Numbers are used through their text: "102" is split at "0".
  EXPECT_EQ(shown(exec_string_to_array(I(102).as_ref(), I(0).as_ref(), nullptr)), "{1,2}");
  Value dash = T("-"), x = T("x");
  ValueRef xr = x.as_ref();
  // NULL elements vanish together with their delimiter unless a replacement is passed.
  EXPECT_EQ(show_value(exec_array_to_string(stored("{1,NULL,3}").as_ref(), dash.as_ref(), nullptr)), "t:1-3");
  EXPECT_EQ(show_value(exec_array_to_string(T("{1,NULL,3}").as_ref(), dash.as_ref(), &xr)), "t:1-x-3");
  EXPECT_EQ(show_value(exec_array_to_string(T("{}").as_ref(), dash.as_ref(), nullptr)), "t:");
  EXPECT_EQ(show_value(exec_array_to_string(T("{1}").as_ref(), nul.as_ref(), nullptr)), "NULL");
  EXPECT_EQ(show_value(exec_array_to_string(T("{1,2}").as_ref(), I(0).as_ref(), nullptr)), "t:102");
  Value big = *values_to_record_blob(std::vector<Value>{R(1e20), R(2.0)});
  // The same real is spelled differently depending on the form of the array: 1e20 from a blob,
  // 1.0e+20 from text.
  EXPECT_EQ(show_value(exec_array_to_string(big.as_ref(), comma.as_ref(), nullptr)), "t:1e20,2.0");
  EXPECT_EQ(show_value(exec_array_to_string(T("{1e20}").as_ref(), comma.as_ref(), nullptr)), "t:1.0e+20");
  auto len = [](Value v, std::optional<Value> d = std::nullopt) {
    // dr holds the reference for the length of the call, since the function takes a pointer; a
    // null pointer means that no dimension was given.
    std::optional<ValueRef> dr;
    if (d) dr = d->as_ref();
    return show_value(exec_array_length(v.as_ref(), dr ? &*dr : nullptr));
  };
  EXPECT_EQ(len(T("{1,2,3}")), "i:3");
  EXPECT_EQ(len(T("{}")), "i:0");
  EXPECT_EQ(len(T("x")), "NULL");
  EXPECT_EQ(len(T("{1}"), I(0)), "NULL");
  EXPECT_EQ(len(T("{1}"), T("a")), "NULL");
}

TEST(StructUnion, Fields) {
  // Field indexes start at 0, unlike array positions.
  auto field = [](std::string_view bytes, uint64_t i) { return show_value(struct_field(B(hex(bytes)).as_ref(), i)); };
  EXPECT_EQ(field("03090F61", 0), "i:1");
  EXPECT_EQ(field("03090F61", 1), "t:a");
  EXPECT_EQ(field("03090F61", 2), "NULL");
  EXPECT_EQ(field("03090F61", 9), "NULL");
  EXPECT_EQ(show_value(struct_field(N().as_ref(), 0)), "NULL");
  EXPECT_EQ(show_value(struct_field(I(7).as_ref(), 0)), "NULL");
  EXPECT_EQ(show_value(struct_field(T("{1}").as_ref(), 0)), "NULL");
  EXPECT_EQ(field("", 0), "E:Corrupt database: Invalid varint");
  // Field 1 can be found only by skipping field 0, and the reserved type 0A has no known size to
  // skip. Reading field 0 itself meets the same byte but reports another error.
  EXPECT_EQ(field("030A01FF", 1), "E:Corrupt database: Invalid serial type: 10");
  EXPECT_EQ(field("030A01FF", 0), "E:Corrupt database: Reserved serial type: 10");
  // Type 06 claims eight bytes and the body has one, so skipping the field and reading it fail
  // with different messages.
  EXPECT_EQ(field("03060100", 1), "E:Corrupt database: Data section too small for indicated serial type size");
  EXPECT_EQ(field("03060100", 0), "E:Corrupt database: Invalid 8-byte int");
  EXPECT_EQ(field("02077FF8000000000000", 0), "NULL");
  EXPECT_EQ(field("0213", 0), "E:Corrupt database: Invalid Text value");
  EXPECT_EQ(field("0212", 0), "E:Corrupt database: Invalid Blob value");
  EXPECT_EQ(field("0207", 0), "E:Corrupt database: Invalid 8-byte float");
  // The first serial type is a huge varint, so the size it claims must be rejected before it is
  // used as an offset.
  EXPECT_EQ(field("0A8FFFFFFFFFFFFFFF7F0D", 1), "E:Corrupt database: Data section too small for indicated serial type size");
}

TEST(StructUnion, Unions) {
  // The first byte, 02, is the tag, and 02 0F 78 is a one-column record holding x.
  EXPECT_EQ(show_value(union_pack(2, T("x").as_ref())), "b:02020F78");
  EXPECT_EQ(show_value(union_pack(0, N().as_ref())), "b:000200");
  std::vector<std::string> abc{"a", "b", "c"}, ab{"a", "b"};
  Value u = B(hex("02020F78"));
  EXPECT_EQ(show_value(union_tag(u.as_ref(), abc)), "t:c");
  // Tag 2 selects the third name, so a list of two has no answer.
  EXPECT_EQ(show_value(union_tag(u.as_ref(), ab)), "NULL");
  EXPECT_EQ(show_value(union_tag(B({}).as_ref(), abc)), "NULL");
  EXPECT_EQ(show_value(union_tag(N().as_ref(), abc)), "NULL");
  EXPECT_EQ(show_value(union_extract(u.as_ref(), 2)), "t:x");
  EXPECT_EQ(show_value(union_extract(u.as_ref(), 1)), "NULL");
  EXPECT_EQ(show_value(union_extract(B({2}).as_ref(), 2)), "NULL");
  // After the tag comes a record with no columns, which gives NULL; in the next case the header
  // claims five bytes where three remain, which is an error.
  EXPECT_EQ(show_value(union_extract(B(hex("0201")).as_ref(), 2)), "NULL");
  EXPECT_EQ(show_value(union_extract(B(hex("02050F78")).as_ref(), 2)),
            "E:Corrupt database: Payload too small for indicated header size");
}
