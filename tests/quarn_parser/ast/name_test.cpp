#include "quarn_parser/src/ast/name.h"

#include <gtest/gtest.h>

#include "quarn_parser/src/ast/pragma_name.h"

namespace quarn_parser::ast {
namespace {

TEST(NameTest, FromBytesStripsQuotesAndUndoublesOnlyItsOwnQuote) {
  struct Case {
    std::string_view token;
    std::optional<char> quote;
    std::string_view value;
  };
  // Brackets are stripped but leave the quote empty, and a doubled closing bracket inside them
  // stays doubled. A lone quote character must not be taken for both ends of an empty name.
  const Case cases[] = {
      {R"("a""b")", '"', R"(a"b)"},
      {"'it''s'", '\'', "it's"},
      {"`x``y`", '`', "x`y"},
      {R"("it''s")", '"', "it''s"},  // apostrophes stay doubled inside double quotes
      {"[a]]b]", std::nullopt, "a]]b"},
      {R"("")", '"', ""},
      {"[]", std::nullopt, ""},
      {"Abc", std::nullopt, "Abc"},
      {"", std::nullopt, ""},
      // Unbalanced text keeps every byte.
      {"\"", std::nullopt, "\""},
      {"[abc", std::nullopt, "[abc"},
      {"'abc", std::nullopt, "'abc"},
  };
  for (const auto& c : cases) {
    Name n = Name::from_bytes(c.token);
    EXPECT_EQ(n.quote, c.quote) << c.token;
    EXPECT_EQ(n.value, c.value) << c.token;
  }
}

TEST(NameTest, AsIdentQuotesOnlyWhenNeeded) {
  struct Case {
    std::string_view token;
    std::string_view ident;
  };
  // A name with a recorded quote is written back in that quote, doubled where needed. A name
  // without one gets double quotes if it is empty, is a reserved word in whatever case, starts
  // with a digit or holds other characters. So [abc] comes back bare, and selects is not mistaken
  // for select.
  const Case cases[] = {
      {"abc", "abc"},
      {"a_1", "a_1"},
      {"_x", "_x"},
      {"type", "type"},
      {"TYPE", "TYPE"},
      {"rowid", "rowid"},
      {"1abc", R"("1abc")"},
      {"a-b", R"("a-b")"},
      {"[my table]", R"("my table")"},
      {"[abc]", "abc"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"select", R"("select")"},
      {"ORDER", R"("ORDER")"},
      {"Current_Timestamp", R"("Current_Timestamp")"},
      {"temporary", R"("temporary")"},
      {"selects", "selects"},
      {"[]", R"("")"},
      {R"("a""b")", R"("a""b")"},
      {"'it''s'", "'it''s'"},
      {"`a``b`", "`a``b`"},
      {"[a\"b]", R"("a""b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Name::from_bytes(c.token).as_ident(), c.ident) << c.token;
}

TEST(NameTest, AsLiteralAndEquality) {
  EXPECT_EQ(Name::from_bytes("[O'Brien]").as_literal(), "'O''Brien'");
  EXPECT_EQ(Name::from_bytes("[]").as_literal(), "''");
  // Equality compares the value with its case and ignores how the name was quoted.
  EXPECT_EQ(Name::from_bytes(R"("Abc")"), Name::from_bytes("Abc"));
  EXPECT_NE(Name::from_bytes("Abc"), Name::from_bytes("abc"));
}

TEST(NameTest, QualifiedNameIdentifierAndEquality) {
  QualifiedName with_alias{Name::bare("main"), Name::bare("t"), Name::bare("x")};
  QualifiedName plain{Name::bare("main"), Name::bare("t"), std::nullopt};
  EXPECT_EQ(with_alias.identifier(), "x");
  EXPECT_EQ(plain.identifier(), "t");
  EXPECT_NE(with_alias, plain);
  EXPECT_EQ(plain, (QualifiedName{Name::from_bytes("\"main\""), Name::from_bytes("`t`"), std::nullopt}));
  // A missing database name is not the same as main, just as a missing alias differs from x above.
  EXPECT_NE(plain, QualifiedName::single(Name::bare("t")));
  EXPECT_EQ(TableInternalId(3).to_string(), "t3");
}

TEST(PragmaNameTest, ListsAllNamesInOrderAndRoundTrips) {
  const auto& all = all_pragma_names();
  ASSERT_EQ(all.size(), 49u);
  EXPECT_EQ(pragma_name_str(all.front()), "application_id");
  EXPECT_EQ(pragma_name_str(all.back()), "vdbe_trace");
  size_t longest = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // The enum values run from 0 without gaps in list order, so a value can serve as an index into
    // the list.
    EXPECT_EQ(static_cast<size_t>(all[i]), i);
    EXPECT_EQ(pragma_name_from_str(pragma_name_str(all[i])), all[i]);
    longest = std::max(longest, pragma_name_str(all[i]).size());
  }
  EXPECT_EQ(longest, std::string_view("unstable_capture_data_changes_conn").size());
  // The debug text is the enumerator's spelling, not the SQL name.
  EXPECT_EQ(pragma_name_debug(PragmaName::IAmADummy), "IAmADummy");
}

TEST(PragmaNameTest, LookupIgnoresAsciiCaseOnly) {
  EXPECT_EQ(pragma_name_from_str("page_size"), PragmaName::PageSize);
  EXPECT_EQ(pragma_name_from_str("PAGE_SIZE"), PragmaName::PageSize);
  EXPECT_EQ(pragma_name_from_str("Synchronous"), PragmaName::Synchronous);
  // There is no trimming and no prefix matching: one letter too few or too many already fails.
  for (std::string_view bad : {" page_size", "page_size ", "pagesize", "", "page_siz", "page_sizes"})
    EXPECT_FALSE(pragma_name_from_str(bad).has_value()) << bad;
}

}  // namespace
}  // namespace quarn_parser::ast

#include "quarn_parser/src/ast/pragma_name_format.h"

namespace quarn_parser::ast {
namespace {

TEST(PragmaNameTest, FormatsWithWidthAndAlignment) {
  // page_size has 9 characters, so width 12 adds 3 blanks on the left; cipher has 6 and gets 6 on
  // the right.
  EXPECT_EQ(fmt::format("[{:>12}]", PragmaName::PageSize), "[   page_size]");
  EXPECT_EQ(fmt::format("[{:<12}]", PragmaName::Cipher), "[cipher      ]");
  EXPECT_EQ(fmt::format("{}", PragmaName::UnstableCaptureDataChangesConn), "unstable_capture_data_changes_conn");
}

}  // namespace
}  // namespace quarn_parser::ast

#include "quarn_parser/src/ast/name_format.h"

namespace quarn_parser::ast {
namespace {

TEST(NameTest, FormatsAsIdentifiers) {
  EXPECT_EQ(fmt::format("no such column: {}", Name::from_bytes("[my col]")), R"(no such column: "my col")");
  EXPECT_EQ(fmt::format("{}", QualifiedName::fullname(Name::bare("main"), Name::bare("order"))), R"(main."order")");
}

}  // namespace
}  // namespace quarn_parser::ast
