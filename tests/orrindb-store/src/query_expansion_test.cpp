/*
 * Table-driven checks of the alternative queries proposed for a search text and of the word-ending
 * rule tested on its own below. A case compares the entire list, so order and count matter as much
 * as content, and a mismatch prints its input while the loop goes on.
 */
#include "orrindb-store/src/query_expansion.h"

#include <gtest/gtest.h>

namespace {

using orrindb_store::EnglishExpander;
using orrindb_store::strip_english_suffix;
using V = std::vector<std::string>;

// An alternative swaps the synonyms of one word at a time: spouse gives three, then kids gives
// three more, so a max of 4 keeps the first four of those six and a max of 10 returns them all.
TEST(QueryExpansion, EnglishAlternatives) {
  struct Case {
    std::string query;
    size_t max;
    V want;
  };
  for (const Case& c : {
           Case{"Doctor appointment!", 4, {"physician appointment"}},
           Case{"my spouse and kids", 4,
                {"my wife and kids", "my husband and kids", "my partner and kids", "my spouse and child"}},
           Case{"my spouse and kids", 10,
                {"my wife and kids", "my husband and kids", "my partner and kids", "my spouse and child",
                 "my spouse and children", "my spouse and kid"}},
           Case{"buying cars", 4, {"buy car"}},
           Case{"the big big house", 4,
                {"the large big house", "the big large house", "the big big residence", "the big big address"}},
           Case{"E-Mail!", 4, {"mail"}},
           Case{"it goes", 4, {"it goe"}},
           Case{"yes bus was", 4, {}},
           Case{"  ?! -- ...", 4, {}},
           Case{"", 4, {}},
           // Lower-cased with the full mapping; inner punctuation kept.
           Case{"«Ünïcödé» PHONE", 2, {"ünïcödé cell", "ünïcödé mobile"}},
           Case{"a\u3000car", 4, {"a vehicle"}},
           Case{"car", 1, {"vehicle"}},
       }) {
    EXPECT_EQ(EnglishExpander(c.max).expand(c.query), c.want) << c.query;
  }
}

// At least three letters remain after a cut: goes would shrink to two without es, so it loses only
// s, while boxes becomes box. One ending goes per call, hence ings gives ing.
TEST(QueryExpansion, SuffixRule) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : {Case{"buying", "buy"}, Case{"sing", "sing"}, Case{"parked", "park"}, Case{"goes", "goe"},
                        Case{"boxes", "box"}, Case{"red", "red"}, Case{"bed", "bed"}, Case{"cars", "car"},
                        Case{"bus", "bus"}, Case{"yes", "yes"}, Case{"was", "was"}, Case{"ings", "ing"},
                        Case{"naïves", "naïv"}}) {
    EXPECT_EQ(strip_english_suffix(c.in), c.out) << c.in;
  }
}

}  // namespace
