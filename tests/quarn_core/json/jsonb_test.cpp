// The JSONB element header codec, the structural validator, the builders and
// the iterators.
#include <gtest/gtest.h>

#include "json_test_util.h"
#include "quarn_core/json/jsonb.h"

using namespace quarn_core::json;
using json_test::hex;
using json_test::unhex;

// Size codes 0 to 11 are the size itself; 12, 13, 14 and 15 are followed by 1, 2, 4 and 8
// big-endian size bytes. D30100 has code 13, so its size is 0x0100 = 256 and its header is three
// bytes long. D701 uses the same code with only one byte left and is refused.
TEST(JsonbHeader, DecodesEverySizeFormAndRefusesShortOrReservedHeaders) {
  struct Case {
    const char* bytes;
    const char* error;  // nullptr: decodes
    ElementType type;
    uint64_t size;
    size_t header_len;
  } cases[] = {
      {"0C", nullptr, ElementType::Object, 0, 1},
      {"B7", nullptr, ElementType::Text, 11, 1},
      {"C70C", nullptr, ElementType::Text, 12, 2},
      {"D30100", nullptr, ElementType::Int, 256, 3},
      {"EB00010000", nullptr, ElementType::Array, 65536, 5},
      {"FB0000000100000000", nullptr, ElementType::Array, 4294967296ull, 9},
      {"0D", "Invalid element type: 13", {}, 0, 0},
      {"C7", "Failed to read 1-byte size", {}, 0, 0},
      {"D701", "Failed to read header size", {}, 0, 0},
      {"F70000", "Failed to read header size", {}, 0, 0},
      {"", "Failed to read header byte", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto b = unhex(c.bytes);
    auto r = JsonbHeader::from_slice(b, 0);
    if (c.error) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().text(), c.error) << c.bytes;
      EXPECT_EQ(r.error().to_string(), std::string("Parse error: ") + c.error);
      // The type, size and length columns of a refused case are only fillers, so the comparisons
      // below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << c.bytes;
    EXPECT_EQ(r->first.element_type, c.type) << c.bytes;
    EXPECT_EQ(r->first.payload_size, c.size) << c.bytes;
    EXPECT_EQ(r->second, c.header_len) << c.bytes;
  }
}

// The sizes sit on both sides of each switch of form: 11 fits the first byte, 12 needs one more,
// 256 two and 65536 four. 4294967296 is an error here, although the decoder reads such a size from
// the nine-byte form.
TEST(JsonbHeader, EncodesTheSmallestFormAndNeverTheNineByteOne) {
  struct Case {
    uint64_t size;
    const char* bytes;
  } cases[] = {{0, "07"}, {11, "B7"}, {12, "C70C"}, {255, "C7FF"}, {256, "D70100"},
               {65535, "D7FFFF"}, {65536, "E700010000"}, {4294967295ull, "E7FFFFFFFF"}};
  for (const auto& c : cases) {
    auto r = JsonbHeader{ElementType::Text, c.size}.into_bytes();
    ASSERT_TRUE(r);
    // into_bytes returns a buffer together with the count of bytes in use, so only that prefix is
    // the header.
    EXPECT_EQ(hex(std::vector<uint8_t>(r->first.begin(), r->first.begin() + r->second)), c.bytes);
  }
  EXPECT_FALSE((JsonbHeader{ElementType::Text, 4294967296ull}.into_bytes()));
}

TEST(JsonbElementTypes, ByteCodesAndNames) {
  EXPECT_EQ(element_type_name(ElementType::Int5), "integer");
  EXPECT_EQ(element_type_name(ElementType::Float5), "real");
  EXPECT_EQ(element_type_name(ElementType::TextRaw), "text");
  // 14 still fits the four type bits and is refused as a reserved code; 16 cannot come from those
  // bits and gets another message.
  EXPECT_EQ(element_type_from_byte(14).error().text(), "Invalid element type: 14");
  EXPECT_EQ(element_type_from_byte(16).error().text(), "Failed to recognize jsonvalue type");
}

// An element has to fill the given range exactly. 133500 declares one payload byte but the range
// holds two, and 13 declares one and has none; both are size mismatches. Inside a container the
// same overrun is reported as a bounds error: in 2B2331 the inner header claims two bytes and one
// is left.
TEST(JsonbValidate, AcceptsWellFormedElementsAndNamesEachStructuralFault) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"00", nullptr},
      {"0B", nullptr},
      {"0C", nullptr},
      {"2B1331", nullptr},
      {"4C17611331", nullptr},
      {"13", "Size mismatch"},
      {"133500", "Size mismatch"},
      {"03", "Empty number payload"},
      {"1031", "Invalid payload for primitive"},
      {"27FFFE", "Invalid UTF-8 in text payload"},
      {"2C1761", "Object must have even number of elements"},
      {"4C13311331", "Object key must be text"},
      {"2B2331", "Array element exceeds bounds"},
      {"2C3761", "Object element exceeds bounds"},
      {"1B0E", "Invalid element type: 14"},
  };
  for (const auto& c : cases) {
    Jsonb j(unhex(c.bytes));
    auto r = j.validate_element(0, j.size(), 0);
    if (!c.error) {
      EXPECT_TRUE(r) << c.bytes << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().text(), c.error) << c.bytes;
    }
  }
  Jsonb empty(std::vector<uint8_t>{});
  EXPECT_EQ(empty.validate_element(0, 0, 0).error().text(), "Empty element");
}

TEST(JsonbValidate, DepthLimitIsExact) {
  // n nested one-element arrays around a null: the innermost null is at
  // depth n.
  auto nested = [](size_t n) {
    std::vector<uint8_t> b{0x00};
    // Each turn wraps the bytes so far, so the header must be built from their size before it is
    // inserted. The first eleven wraps add one byte each and reach 12 bytes; from the twelfth on
    // the header is longer, which is why hl decides how much is copied.
    for (size_t i = 0; i < n; ++i) {
      JsonbHeader h{ElementType::Array, b.size()};
      auto [hb, hl] = *h.into_bytes();
      b.insert(b.begin(), hb.begin(), hb.begin() + hl);
    }
    return Jsonb(std::move(b));
  };
  Jsonb ok = nested(1000);
  EXPECT_TRUE(ok.validate_element(0, ok.size(), 0));
  Jsonb deep = nested(1001);
  EXPECT_EQ(deep.validate_element(0, deep.size(), 0).error().text(), "Too deep");
}

TEST(JsonbAccessors, RootTypeLengthAndSkipping) {
  Jsonb arr = json_test::parse("[1,[2,3],{\"a\":4}]");
  EXPECT_EQ(*arr.element_type(), ElementType::Array);
  EXPECT_EQ(*arr.array_len(), 3u);
  // An object root has an array length of 0 rather than an error.
  EXPECT_EQ(*json_test::parse("{\"a\":1}").array_len(), 0u);
  // Skipping the root gives the offset just past it, which is the size of the buffer.
  EXPECT_EQ(*arr.skip_element(0), arr.size());
  // A root that claims more payload than there is.
  Jsonb cut(unhex("5B1331"));
  EXPECT_EQ(cut.element_type().error().text(), "malformed JSON");
}

TEST(JsonbBuilders, PlaceholderHeaderGrowsInPlace) {
  Jsonb o = Jsonb::make_empty_obj(4);
  EXPECT_EQ(hex(o.data()), "0C");
  std::vector<uint8_t> payload = unhex("17611331176213321763");  // 10 bytes
  payload.push_back(0x13);
  payload.push_back('3');
  // The appended value is a run of six elements, not one document; the Jsonb around it only
  // carries the bytes.
  o.append_jsonb_to_end(Jsonb(payload));
  // Only now is the payload size known. Twelve bytes do not fit the one-byte placeholder 0C, so
  // the header becomes CC0C and the payload moves up by one: 2 + 12 = 14 bytes.
  ASSERT_TRUE(o.finalize_unsafe(ElementType::Object));
  EXPECT_EQ(hex(o.data()).substr(0, 4), "CC0C");
  EXPECT_EQ(o.size(), 14u);
  EXPECT_EQ(json_test::text_of(o), "{\"a\":1,\"b\":2,\"c\":3}");
  // Replacing a two-byte header by a one-byte one shifts the payload back.
  ASSERT_TRUE(o.write_element_header(0, ElementType::Object, 12, true));
  // The result is the length of the new header. The payload stays in the buffer although the
  // header now claims none, so 0B is followed directly by 17, the header of the first key.
  EXPECT_EQ(*o.write_element_header(0, ElementType::Array, 0, true), 1u);
  EXPECT_EQ(hex(o.data()).substr(0, 4), "0B17");
}

TEST(JsonbIterators, WalkArraysAndObjectsAndStopAtMalformedElements) {
  Jsonb arr = json_test::parse("[10,\"x\",[1]]");
  auto st = *arr.array_iterator();
  std::vector<std::string> seen;
  while (auto item = arr.array_iterator_next(st)) {
    seen.push_back(std::to_string(item->first.first) + "=" + json_test::text_of(item->first.second));
    // The iterator keeps its position in the state, and each step hands back the next one; without
    // this assignment the loop would read the first item forever.
    st = item->second;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0=10", "1=\"x\"", "2=[1]"}));
  EXPECT_EQ(arr.object_iterator().error().text(), "jsonb.object_iterator(): not an object");

  Jsonb obj = json_test::parse("{\"a\":{\"b\":1},\"c\":[2]}");
  auto os = *obj.object_iterator();
  auto m = obj.object_iterator_next(os);
  ASSERT_TRUE(m);
  EXPECT_EQ(json_test::text_of(m->first.key), "\"a\"");
  EXPECT_EQ(json_test::text_of(m->first.value), "{\"b\":1}");
  // os still stands at the first member, whose value {"b":1} is an object. The second member holds
  // an array, so the kind of state returned tells which value was entered.
  auto child = obj.container_property_iterator(IteratorState{os});
  ASSERT_TRUE(child);
  EXPECT_TRUE(std::holds_alternative<ObjectIteratorState>(*child));

  // The second element claims bytes beyond the array: iteration just ends.
  Jsonb bad(unhex("3B13315B"));
  auto bs = *bad.array_iterator();
  auto first = bad.array_iterator_next(bs);
  ASSERT_TRUE(first);
  EXPECT_FALSE(bad.array_iterator_next(first->second));
}
