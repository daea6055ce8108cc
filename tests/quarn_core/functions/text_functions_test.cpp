/*
 * Runs the SQL text and blob functions directly on small values and compares a one-line rendering
 * of each result with the expected one. Functions taking an argument list go through call, while
 * those with fixed parameters get references and are rendered by show_value. check compares a
 * whole table of such strings, so one comparison covers the kind, the content and any error text.
 * Blobs and Substr wrap their function in a lambda first, since those need a fill callback or an
 * optional length.
 */
#include "quarn_core/functions/text_functions.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/quarn_core/functions/show_value.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

namespace {

// Joins a and b around one NUL byte, so nul("a", "b") is 3 bytes long. Written as a single
// literal, the text would be cut at the NUL on its way into std::string.
std::string nul(std::string a, std::string b) { return a + std::string(1, '\0') + b; }

// want is a C string, so an expected text that itself holds a NUL can't be a row here; it would
// end at that byte.
struct Case {
  std::string got;
  const char* want;
};

// Rows are numbered from 0 in the failure message. EXPECT_EQ lets the remaining rows run after a
// mismatch.
void check(std::initializer_list<Case> cases) {
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << "case " << i;
    ++i;
  }
}

// The arguments are held by value, so the span stays valid until the result has been rendered to a
// string of its own.
template <class F>
std::string call(F f, Args a) {
  return show_value(f(a.span()));
}

}  // namespace

TEST(TextFunctions, ConcatAndChar) {
  // The argument-list concat skips NULL, while the two-operand exec_concat returns NULL for it.
  // Two blobs stay a blob, but a blob with a text gives text. concat_ws skips blob arguments as
  // well as NULLs, and a separator that is NULL or a blob makes the whole result NULL. For
  // exec_char a real adds nothing, and each invalid code point becomes U+FFFD.
  check({
      {call(exec_concat_strings, {N()}), "t:"},
      {call(exec_concat_strings, {T("a"), N(), I(1), R(2.5), B({0x41})}), "t:a12.5A"},
      {call(exec_concat_ws, {T(","), T("a"), N(), T("b")}), "t:a,b"},
      {call(exec_concat_ws, {N(), T("a")}), "NULL"},
      {call(exec_concat_ws, {B({1}), T("a")}), "NULL"},
      {call(exec_concat_ws, {T(",")}), "t:"},
      {call(exec_concat_ws, {T(","), I(1), N(), B({0x41}), T("b")}), "t:1,b"},
      {show_value(exec_concat(T("a").as_ref(), N().as_ref())), "NULL"},
      {show_value(exec_concat(B({1}).as_ref(), B({2}).as_ref())), "b:0102"},
      {show_value(exec_concat(B({0x41}).as_ref(), T("b").as_ref())), "t:Ab"},
      {show_value(exec_concat(I(1).as_ref(), R(2.0).as_ref())), "t:12.0"},
      {call(exec_char, {R(65.5)}), "t:"},
      {call(exec_char, {I(-1), I(0xD800), I(0x110000)}), "t:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {call(exec_char, {I(0x1F600)}), "t:\xF0\x9F\x98\x80"},
  });
  // A NULL argument becomes a NUL character in the output, so the expected string is built as
  // std::string and compared outside the table.
  EXPECT_EQ(call(exec_char, {I(65), N(), I(66)}), std::string("t:A") + '\0' + "B");
}

TEST(TextFunctions, MinMaxNullifInstr) {
  // One NULL makes max NULL. Among equals the first is kept: 2.0 comes before 2, so the answer is
  // a real. Text compares by bytes, hence "B" below "a". nullif treats 1 and 1.0 as equal but not
  // '1' and 1. instr counts characters from 1 in text, so the first l of "héllo" is at 3 although
  // é takes two bytes; in blobs it counts bytes.
  check({
      {call(exec_max, {I(1), T("a"), N()}), "NULL"},
      {call(exec_max, {I(1), R(2.0), I(2)}), "r:2.0"},
      {call(exec_min, {T("a"), T("B")}), "t:B"},
      {call(exec_min, {T("a"), I(5), B({0})}), "i:5"},
      {show_value(exec_nullif(I(1).as_ref(), R(1.0).as_ref())), "NULL"},
      {show_value(exec_nullif(N().as_ref(), N().as_ref())), "NULL"},
      {show_value(exec_nullif(T("1").as_ref(), I(1).as_ref())), "t:1"},
      {show_value(exec_instr(T("abc").as_ref(), T("").as_ref())), "i:1"},
      {show_value(exec_instr(T("h\xC3\xA9llo").as_ref(), T("l").as_ref())), "i:3"},
      {show_value(exec_instr(B({1, 2}).as_ref(), B({2}).as_ref())), "i:2"},
      {show_value(exec_instr(T("abc").as_ref(), T("x").as_ref())), "i:0"},
      {show_value(exec_instr(I(12345).as_ref(), I(34).as_ref())), "i:3"},
      {show_value(exec_instr(N().as_ref(), T("a").as_ref())), "NULL"},
  });
}

TEST(TextFunctions, TrimCaseAndLength) {
  // exec_trim takes its trim set by address, so the set needs a named ValueRef; a null pointer
  // means no set was given.
  Value xv = T("x"), xx = T("xxhixx"), tab = T("\ta"), e = T("\xC3\xA9");
  ValueRef x = xv.as_ref(), er = e.as_ref();
  // Without a set only spaces go, and a tab stays. A set of é removes the whole two-byte
  // character. That literal is split in two because the following "a" would otherwise be read as
  // part of the hex escape. Case changes touch ASCII letters only. For text, length stops at the
  // first NUL while octet_length counts on: 1 against 3 for "a", NUL, "b".
  check({
      {show_value(exec_trim(T("  x  ").as_ref(), nullptr, TrimSide::Both)), "t:x"},
      {show_value(exec_trim(T("  x  ").as_ref(), nullptr, TrimSide::Start)), "t:x  "},
      {show_value(exec_trim(T("  x  ").as_ref(), nullptr, TrimSide::End)), "t:  x"},
      {show_value(exec_trim(xx.as_ref(), &x, TrimSide::Both)), "t:hi"},
      {show_value(exec_trim(tab.as_ref(), nullptr, TrimSide::Both)), "t:\ta"},
      {show_value(exec_trim(T("\xC3\xA9" "a\xC3\xA9").as_ref(), &er, TrimSide::Both)), "t:a"},
      {show_value(exec_upper(T("\xC3\xA9z").as_ref())), "t:\xC3\xA9Z"},
      {show_value(exec_lower(T("ABC\xC3\x89").as_ref())), "t:abc\xC3\x89"},
      {show_value(exec_length(T(nul("a", "b")).as_ref())), "i:1"},
      {show_value(exec_octet_length(T(nul("a", "b")).as_ref())), "i:3"},
      {show_value(exec_length(R(1.5).as_ref())), "i:3"},
      {show_value(exec_length(B({0, 0}).as_ref())), "i:2"},
      {show_value(exec_length(T("h\xC3\xA9").as_ref())), "i:2"},
      {show_value(exec_length(N().as_ref())), "NULL"},
  });
  // A trim set that is SQL NULL differs from a missing one: the result is NULL, and spaces are not
  // trimmed instead.
  Value nullv;
  ValueRef nr = nullv.as_ref();
  EXPECT_EQ(show_value(exec_trim(x, &nr, TrimSide::Both)), "NULL");
}

TEST(TextFunctions, QuoteHexUnhex) {
  Value dashv = T("-"), four = I(4);
  ValueRef dash = dashv.as_ref(), fr = four.as_ref();
  // Quoting NULL gives the text NULL, shown as "t:NULL", not a NULL value. Infinity is written as
  // 9.0e+999, a literal too large for a double. unistr_quote uses the unistr form when a control
  // character needs an escape, and then backslashes are doubled too. hex works on the text of a
  // number, so 12 gives 3132. In unhex, ignored characters may stand between digit pairs but not
  // inside one: "4a-4b" passes, "4-a" does not.
  check({
      {show_value(exec_quote(T("it's").as_ref())), "t:'it''s'"},
      {show_value(exec_quote(T(nul("ab", "c")).as_ref())), "t:'ab'"},
      {show_value(exec_quote(B({0x0a, 0xff}).as_ref())), "t:X'0AFF'"},
      {show_value(exec_quote(R(0.1).as_ref())), "t:0.1"},
      {show_value(exec_quote(R(1.0 / 3).as_ref())), "t:3.333333333333333148e-01"},
      {show_value(exec_quote(N().as_ref())), "t:NULL"},
      {show_value(exec_quote(R(std::numeric_limits<double>::infinity()).as_ref())), "t:9.0e+999"},
      {show_value(exec_unistr_quote(T("a\x01'\\").as_ref())), "t:unistr('a\\u0001''\\\\')"},
      {show_value(exec_unistr_quote(T("plain").as_ref())), "t:'plain'"},
      {show_value(exec_hex(N().as_ref())), "t:"},
      {show_value(exec_hex(B({0xab, 1}).as_ref())), "t:AB01"},
      {show_value(exec_hex(I(12).as_ref())), "t:3132"},
      {show_value(exec_unhex(T("4a4B").as_ref(), nullptr)), "b:4A4B"},
      {show_value(exec_unhex(T("4a4").as_ref(), nullptr)), "NULL"},
      {show_value(exec_unhex(T("").as_ref(), nullptr)), "b:"},
      {show_value(exec_unhex(T("4a-4b").as_ref(), &dash)), "b:4A4B"},
      {show_value(exec_unhex(T("4-a").as_ref(), &dash)), "NULL"},
      {show_value(exec_unhex(T("4a-4").as_ref(), &dash)), "NULL"},
      {show_value(exec_unhex(T("4a4b").as_ref(), &fr)), "NULL"},
  });
}

TEST(TextFunctions, Unistr) {
  check({
      {show_value(exec_unistr(T("a\\0041\\u0042\\+000043\\U00000044\\\\").as_ref())), "t:aABCD\\"},
      {show_value(exec_unistr(T("\\00e9").as_ref())), "t:\xC3\xA9"},
      {show_value(exec_unistr(T("\\x").as_ref())), "E:Parse error: invalid Unicode escape"},
      {show_value(exec_unistr(T("\\").as_ref())), "E:Parse error: invalid Unicode escape"},
      {show_value(exec_unistr(T("\\12").as_ref())), "E:Parse error: invalid Unicode escape"},
      {show_value(exec_unistr(T("\\d800").as_ref())), "E:Parse error: invalid Unicode escape"},
      {show_value(exec_unistr(T("\\U00110000").as_ref())), "E:Parse error: invalid Unicode escape"},
      {show_value(exec_unistr(N().as_ref())), "NULL"},
      {show_value(exec_unistr(I(5).as_ref())), "t:5"},
  });
}

TEST(TextFunctions, ReplaceSoundexUnicodeTypeof) {
  // replace scans left to right without overlap, so "aaa" becomes "b" plus the left-over "a". In
  // soundex, equal codes separated by h merge: the s and c of Ashcraft give a single 2, hence
  // A261.
  check({
      {show_value(exec_replace(T("aaa").as_ref(), T("aa").as_ref(), T("b").as_ref())), "t:ba"},
      {show_value(exec_replace(T("abc").as_ref(), T("").as_ref(), T("x").as_ref())), "t:abc"},
      {show_value(exec_replace(I(1231).as_ref(), I(1).as_ref(), R(2.5).as_ref())), "t:2.5232.5"},
      {show_value(exec_replace(T("abc").as_ref(), N().as_ref(), T("x").as_ref())), "NULL"},
      {show_value(exec_soundex(T("Robert").as_ref())), "t:R163"},
      {show_value(exec_soundex(T("Tymczak").as_ref())), "t:T522"},
      {show_value(exec_soundex(T("Pfister").as_ref())), "t:P236"},
      {show_value(exec_soundex(T("Ashcraft").as_ref())), "t:A261"},
      {show_value(exec_soundex(T("").as_ref())), "t:?000"},
      {show_value(exec_soundex(T("O'Brien").as_ref())), "t:?000"},
      {show_value(exec_soundex(I(5).as_ref())), "t:?000"},
      {show_value(exec_unicode(T("").as_ref())), "NULL"},
      {show_value(exec_unicode(T("\xC3\xA9").as_ref())), "i:233"},
      {show_value(exec_unicode(T(nul("", "a")).as_ref())), "NULL"},
      {show_value(exec_typeof(R(1.0).as_ref())), "t:real"},
      {show_value(exec_typeof(B({0}).as_ref())), "t:blob"},
      {show_value(exec_typeof(N().as_ref())), "t:null"},
  });
}

TEST(TextFunctions, Blobs) {
  size_t filled = 0;
  // Stands in for the random source and records the buffer size it was handed; rb reports that
  // next to the blob's size.
  auto fill = [&](std::span<uint8_t> b) { filled = b.size(); };
  auto rb = [&](Value v) {
    auto r = exec_randomblob(v.as_ref(), fill);
    return r ? std::to_string(r->as_blob().size()) + "/" + std::to_string(filled) : r.error().to_string();
  };
  EXPECT_EQ(rb(I(0)), "1/1");
  EXPECT_EQ(rb(I(-5)), "1/1");
  EXPECT_EQ(rb(T("3")), "3/3");
  // With a leading space the text doesn't count as 3, and the size falls back to the minimum of
  // one byte. zeroblob has no such minimum and gives an empty blob.
  EXPECT_EQ(rb(T(" 3")), "1/1");
  EXPECT_EQ(rb(R(2.9)), "2/2");
  EXPECT_EQ(rb(N()), "1/1");
  EXPECT_EQ(rb(I(1000000001)), "Runtime error: string or blob too big");
  EXPECT_EQ(show_value(exec_zeroblob(I(3).as_ref())), "b:000000");
  EXPECT_EQ(show_value(exec_zeroblob(T("x").as_ref())), "b:");
  EXPECT_EQ(show_value(exec_zeroblob(I(-2).as_ref())), "b:");
  EXPECT_EQ(show_value(exec_zeroblob(I(1000000001).as_ref())), "E:Runtime error: string or blob too big");
}

TEST(TextFunctions, Substr) {
  // An empty l becomes a null pointer, meaning no length was given. That differs from a NULL
  // length, which makes the result NULL.
  auto sub = [](Value x, Value p, std::optional<Value> l) {
    std::optional<ValueRef> lr;
    if (l) lr = l->as_ref();
    return show_value(exec_substring(x.as_ref(), p.as_ref(), lr ? &*lr : nullptr));
  };
  // Positions count from 1, and a length from position 0 spends one unit before the text: (0, 2)
  // yields just "h". A negative length takes the characters before the start, so (3, -2) gives
  // "he". The INT64 rows guard against overflow: for a five-character text, INT64_MIN with
  // INT64_MAX ends at offset 5 - 1 = 4, giving "hell".
  check({
      {sub(T("hello"), I(2), std::nullopt), "t:ello"},
      {sub(T("hello"), I(0), I(2)), "t:h"},
      {sub(T("hello"), I(-3), I(2)), "t:ll"},
      {sub(T("hello"), I(3), I(-2)), "t:he"},
      {sub(T("hello"), I(-7), I(3)), "t:h"},
      {sub(T("hello"), I(-3), I(-2)), "t:he"},
      {sub(T("hello"), I(0), I(-1)), "t:"},
      {sub(T("hello"), I(9), I(2)), "t:"},
      {sub(B({1, 2, 3}), I(2), I(1)), "b:02"},
      {sub(T("h\xC3\xA9llo"), I(2), I(2)), "t:\xC3\xA9l"},
      {sub(T(nul("ab", "cd")), I(2), std::nullopt), "t:b"},
      {sub(I(12345), T("2"), R(2.7)), "t:23"},
      {sub(T("hello"), N(), I(1)), "NULL"},
      {sub(T("hello"), I(1), N()), "NULL"},
      {sub(T("hello"), I(INT64_MIN), I(INT64_MAX)), "t:hell"},
      {sub(T("hello"), I(2), I(INT64_MIN)), "t:h"},
      {sub(T("hello"), I(INT64_MAX), I(INT64_MAX)), "t:"},
  });
}
