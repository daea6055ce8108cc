// Engine errors and the quoted form of texts in their details.
#include <gtest/gtest.h>

#include "tessor/src/error.h"
#include "tessor/src/unicode_text.h"

using namespace tessor;

// Each kind has a fixed code and text, followed by a colon and the detail handed to Error.
TEST(TessorError, DisplayIsCodeSpaceText) {
  struct Case {
    ErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {ErrorKind::Substrate, "TES-E001 substrate call failed: d"},
      {ErrorKind::CalUnsupported, "TES-E002 CAL not supported by substrate: d"},
      {ErrorKind::InvalidTargetRef, "TES-E010 invalid target_ref: d"},
      {ErrorKind::InvalidProposal, "TES-E011 invalid proposal: d"},
      {ErrorKind::InvalidRecommendation, "TES-E012 invalid recommendation: d"},
      {ErrorKind::IllegalTransition, "TES-E020 illegal lifecycle transition: d"},
      {ErrorKind::SelfApproval, "TES-E021 self-approval blocked: d"},
      {ErrorKind::ScopeDenied, "TES-E022 scope denied: d"},
      {ErrorKind::DestructiveGated, "TES-E023 destructive apply gated: d"},
      {ErrorKind::ParamInvalid, "TES-E031 analyzer parameter invalid: d"},
      {ErrorKind::CapabilityMissing, "TES-E032 required capability missing: d"},
      {ErrorKind::LlmFailed, "TES-E050 LLM backend error: d"},
      {ErrorKind::NotFound, "TES-E040 recommendation not found: d"},
      {ErrorKind::Internal, "TES-E099 internal error: d"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(c.kind, "d").display(), c.display);
  // The variants keep their order: TES-E050 before TES-E040.
  EXPECT_LT(static_cast<int>(ErrorKind::LlmFailed), static_cast<int>(ErrorKind::NotFound));
  // Here the name is placed inside the text, between "analyzer" and "failed", so this error has
  // its own factory and no row in the table above.
  EXPECT_EQ(Error::analyzer_failed("command", "--analyzer-cmd is empty").display(),
            "TES-E030 analyzer command failed: --analyzer-cmd is empty");
}

TEST(TessorError, QuotedForm) {
  struct Case {
    // A std::string, because one input holds a zero byte and a plain C string would end there.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\x01", "\"\\u{1}\""},
      {"\u00a0", "\"\\u{a0}\""},  // a space separator other than the space
      {"\u200b", "\"\\u{200b}\""},
      {"it's", "\"it's\""},
      {"Käse ß 日本", "\"Käse ß 日本\""},
      {"a b", "\"a b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
  std::vector<std::string> list = {"a", "b\"c"};
  // Each element is quoted by itself, then joined with a comma and a space inside brackets.
  EXPECT_EQ(quoted_form_list(list), "[\"a\", \"b\\\"c\"]");
  EXPECT_EQ(quoted_form_list({}), "[]");
}

TEST(TessorText, TrimLowerAndCount) {
  // Trimming covers Unicode white space such as U+3000 and U+2029, and leaves the space between x
  // and y alone.
  EXPECT_EQ(trim_white_space("\u3000 \t x y\u2029\n"), "x y");
  EXPECT_EQ(trim_white_space(" \u00a0 "), "");
  // U+0130 lowers to two scalars, i and U+0307, so the result can have more scalars than the
  // input.
  EXPECT_EQ(to_lower_full("ÀB\u0130"), "àbi\u0307");
  EXPECT_EQ(to_lower_full("ΣΑΣ"), "σας");  // final sigma
  // Counts scalars and not bytes: the four characters take 1 + 2 + 3 + 4 = 10 bytes.
  EXPECT_EQ(scalar_count("aé日𝄞"), 4u);
  EXPECT_EQ(first_scalars("aé日𝄞", 2), "aé");
  // Ill-formed bytes count one each and never stop the walk.
  EXPECT_EQ(scalar_count("\xff\xfe"), 2u);
  // An ill-formed byte is not white space, so it stays while the space after it goes.
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
}
