/*
 * Checks splitLines on table cases: an empty text gives no lines, a lone line feed gives one empty
 * line, and a last line without a line feed still counts.
 */
#include "qfw/io.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace qfw {
namespace {

TEST(SplitLines, EachLineWithoutItsLineFeed) {
  using Lines = std::vector<std::string_view>;
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\nlast without one", {"a", "last without one"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(splitLines(text), lines) << text;
}

}  // namespace
}  // namespace qfw
