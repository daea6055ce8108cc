// CAL proposal text: builders and recognisers.
#include <gtest/gtest.h>

#include "tessor/src/cal.h"

using namespace tessor;

// Keys come out in sorted order whatever order they were given in: subject is listed before
// relation here, yet the text has relation first. Quotes and line breaks inside a value are
// escaped, so one statement stays on one line.
TEST(CalText, Builders) {
  EXPECT_EQ(cal::add("observation", {}), "ADD observation {}");
  EXPECT_EQ(cal::add("fact", {{"subject", "a"}, {"relation", "b"}}), R"(ADD fact {"relation":"b","subject":"a"})");
  EXPECT_EQ(cal::add("fact", {{"o", "q\"\nx"}}), "ADD fact {\"o\":\"q\\\"\\nx\"}");
  EXPECT_EQ(cal::supersede("h1", "fact", {{"object", "x"}}), R"(SUPERSEDE h1 WITH fact {"object":"x"})");
  // Statements are joined by a bare line feed and not escaped, so one statement holding a line
  // feed gives the same text as two separate ones.
  std::vector<std::string> none, two = {"A", "B"}, one = {"A\nB"};
  EXPECT_EQ(cal::batch(none), "");
  EXPECT_EQ(cal::batch(two), "A\nB");
  EXPECT_EQ(cal::batch(one), "A\nB");
}

TEST(CalText, ContainsForget) {
  // A hit needs the word at the start of some line, after optional Unicode blanks and in any case;
  // it is a prefix match, so "forgetting" counts while the same word inside a JSON value does not.
  // The literal after \xa9 is split because f is a hex digit and would otherwise be read into the
  // escape.
  const std::pair<const char*, bool> cases[] = {
      {"FORGET abc", true},
      {"  forget x", true},
      {"FoRgEt", true},
      {"\u3000\tforgetting", true},
      {"ADD fact {}\nADD x {}\nFORGET h", true},
      {"ADD fact {}\r\nADD x {}\r\nFORGET h\r\n", true},
      {"FORGE", false},
      {"ADD fact {\"object\":\"forget\"}", false},
      {"", false},
      {"\xc3\xa9" "forget", false},
      {"x\n\n  \n", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(cal::contains_forget(text), expected) << text;
}

TEST(CalText, ParseOwnSupersede) {
  JsonMap fields = {{"object", "x"}, {"n", 1.5}};
  auto round = cal::parse_own_supersede(cal::supersede("h1", "fact", fields));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->old_hash, "h1");
  EXPECT_EQ(round->grain_type, "fact");
  EXPECT_EQ(round->fields, fields);

  auto padded = cal::parse_own_supersede("  SUPERSEDE h1 WITH fact {\"object\":\"x\"}  \n");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->old_hash, "h1");

  // With nothing between the two blanks the hash is empty, and the parser still accepts it, so a
  // result does not imply a non-empty hash.
  auto empty_hash = cal::parse_own_supersede("SUPERSEDE  WITH fact {}");
  ASSERT_TRUE(empty_hash);
  EXPECT_EQ(empty_hash->old_hash, "");
  EXPECT_EQ(empty_hash->grain_type, "fact");
  EXPECT_TRUE(empty_hash->fields.empty());

  auto tab_type = cal::parse_own_supersede("SUPERSEDE h WITH fa\tct {}");
  ASSERT_TRUE(tab_type);
  EXPECT_EQ(tab_type->grain_type, "fa\tct");

  // The first " WITH " splits: a hash holding one is cut short, and the
  // rest no longer reads as a type and an object.
  auto cut = cal::parse_own_supersede("SUPERSEDE a WITH b WITH fact {}");
  EXPECT_FALSE(cut);

  // Keywords are matched in upper case only, the fields must be a complete JSON object, and
  // nothing but blanks may follow it.
  const char* rejected[] = {
      "supersede h1 WITH fact {}", "SUPERSEDE h1 with fact {}", "SUPERSEDE h1 WITH fact",
      "SUPERSEDE h1 WITH fact [1,2]", "SUPERSEDE h1 WITH fact {} x", "SUPERSEDE", "SUPERSEDEh WITH fact {}",
      "SUPERSEDE h1 WITH fact {\"a\":", "",
  };
  for (const char* text : rejected) EXPECT_FALSE(cal::parse_own_supersede(text)) << text;
}
