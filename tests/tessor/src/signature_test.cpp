// The failure signature, a stored contract.
#include <gtest/gtest.h>

#include "tessor/src/signature.h"

using namespace tessor;

// The cases show lower-casing, each run of ASCII digits becoming one #, a path becoming <path>,
// and runs of white space shrinking to one space or vanishing at the ends. In "0xFF00" the letters
// split the digits into two runs, giving "#xff#".
TEST(Signature, Normalize) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Connection REFUSED at 10.0.0.1:5432\n", "connection refused at #.#.#.#:#"},
      {"Error: open /var/log/app.log failed (code 13)", "error: open <path> failed (code #)"},
      {"Timeout after 3000ms on C:\\Temp\\x", "timeout after #ms on <path>"},
      {"0xFF00", "#xff#"},
      {"retry 12 of 12", "retry # of #"},
      {"", ""},
      {" \t\n\u3000", ""},
      {"timeout   after 4500MS", "timeout after #ms"},
      {"digits \u0663\u0664 stay", "digits \u0663\u0664 stay"},
      {"\u0130STANBUL 1", "i\u0307stanbul #"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_signature(in), out) << in;
  // The cut to 80 characters comes before the rewriting.
  std::string long_a = std::string(78, 'a') + " 12345 tail one";
  std::string long_b = std::string(78, 'a') + " 12345 tail two";
  EXPECT_EQ(normalize_signature(long_a), std::string(78, 'a') + " #");
  EXPECT_EQ(normalize_signature(long_a), normalize_signature(long_b));
  // The 80 are characters, not bytes: each of these letters takes two bytes in UTF-8, so a cut at
  // 80 bytes would leave 40 of them.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\u00c9";
  std::string lowered;
  for (int i = 0; i < 80; ++i) lowered += "\u00e9";
  EXPECT_EQ(normalize_signature(accents), lowered);
}
