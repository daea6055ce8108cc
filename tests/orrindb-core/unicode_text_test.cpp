/*
 * Checks where split_command_line cuts a string into words, and that leading, trailing and
 * repeated separators give no empty words.
 */
#include "orrindb-core/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orrindb_core::split_command_line;

TEST(UnicodeText, SplitsACommandLineAtWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_command_line("  embed  --model x "), (V{"embed", "--model", "x"}));
  // No-break space, ideographic space, tab, line separator; no quoting.
  EXPECT_EQ(split_command_line("a\u00A0b\u3000c\td\u2028'e f'"), (V{"a", "b", "c", "d", "'e", "f'"}));
  // Bytes that are not valid UTF-8 stay in their word unchanged.
  EXPECT_EQ(split_command_line("\xff\xfe x"), (V{"\xff\xfe", "x"}));
  EXPECT_TRUE(split_command_line(" \t\u3000\n").empty());
}

}  // namespace
