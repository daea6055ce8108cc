/*
 * Runs Sequence::new_ over a table of optional settings and compares the resulting numbers, or the
 * error text, with one expected string per case.
 */
#include "quarn_core/sequence.h"

#include <gtest/gtest.h>

namespace {

using quarn_core::schema::Sequence;
using O = std::optional<int64_t>;

TEST(Sequence, DefaultsAndChecks) {
  struct Case {
    // An empty optional takes its default, which depends on direction: with inc -2 and the range
    // -10 to 10, start becomes 10, the maximum, whereas an ascending sequence begins at its
    // minimum.
    O start, inc, min, max;
    const char* want;  // "start inc min max" or the error text
  } cases[] = {
      {{}, {}, {}, {}, "1 1 1 9223372036854775807"},
      {{}, -1, {}, {}, "-1 -1 -9223372036854775808 -1"},
      {{}, 0, 5, 5, "Parse error: INCREMENT must not be zero"},
      {{}, {}, 5, 5, "Parse error: MINVALUE (5) must be less than MAXVALUE (5)"},
      {{}, -1, 10, {}, "Parse error: MINVALUE (10) must be less than MAXVALUE (-1)"},
      {0, {}, {}, {}, "Parse error: START value (0) cannot be less than MINVALUE (1)"},
      {11, {}, 1, 10, "Parse error: START value (11) cannot be greater than MAXVALUE (10)"},
      {5, 3, 1, 10, "5 3 1 10"},
      {{}, -2, -10, 10, "10 -2 -10 10"},
  };
  for (const auto& c : cases) {
    auto s = Sequence::new_("s", c.start, c.inc, c.min, c.max, true);
    std::string got = s ? std::to_string(s->start) + " " + std::to_string(s->increment) + " " +
                              std::to_string(s->min_value) + " " + std::to_string(s->max_value)
                        : s.error().to_string();
    EXPECT_EQ(got, c.want);
    if (s) {
      EXPECT_TRUE(s->cycle);
    }
  }
}

}  // namespace
