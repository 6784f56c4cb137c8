#pragma once

// A table of a signed comment's grammar: each text reads or not as the case says, and a text that
// reads writes back to itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::logic::sign {

struct GrammarCase {
  std::string text;
  bool valid;
};

template <class Comment>
void expect_grammar(const std::vector<GrammarCase>& cases) {
  for (const GrammarCase& c : cases) {
    auto parsed = Comment::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->text(), c.text);
    }
  }
}

}  // namespace velmora::logic::sign
