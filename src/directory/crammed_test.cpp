/*
 * Table tests of the crammed parser: splitting, escapes and empty parts for parseCrammed, the
 * error texts and code 0 for malformed input, and the one-pair rule of splitCrammedPair.
 */
#include "directory/crammed.h"

#include <gtest/gtest.h>

#include "qfw/exceptions.h"

namespace {

using zendral::CrammedPair;
using Pairs = std::vector<CrammedPair>;

TEST(ParseCrammed, SplitsPairsAndHonoursEscapes) {
  struct Case {
    const char* text;
    Pairs expected;
  } cases[] = {
      {"", {}},
      {"a:1", {{"a", "1"}}},
      {"a:1,b:2,a:3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a:", {{"a", ""}}},
      {":v", {{"", "v"}}},
      {"InstanceName:a\\,b,BindingType:1", {{"InstanceName", "a,b"}, {"BindingType", "1"}}},
      {"k\\:x:v\\:w", {{"k:x", "v:w"}}},
      {"k:back\\\\slash", {{"k", "back\\slash"}}},
      {"a:1,", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zendral::parseCrammed(c.text), c.expected);
  }
}

TEST(ParseCrammed, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"InstanceName:x:y", "Extra attribute value for attribute with name 'InstanceName'"},
      {"a:1,name", "Missing attribute value for attribute with name 'name'"},
      {"a:1,b,c:2", "Missing attribute value for attribute with name 'b'"},
      {"a:1,,b:2", "Missing attribute value for attribute with name ''"},
      {"novalue", "Missing attribute value for attribute with name 'novalue'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      zendral::parseCrammed(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const qfw::InvalidArgumentException& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.code(), 0);
    }
  }
}

// ',' is plain text here, and unlike parseCrammed an empty text throws, since the one pair never
// gets its ':'.
TEST(SplitCrammedPair, KeywordRule) {
  EXPECT_EQ(zendral::splitCrammedPair("InstallationName:a,b"), CrammedPair("InstallationName", "a,b"));
  EXPECT_EQ(zendral::splitCrammedPair("Key\\:x:v"), CrammedPair("Key:x", "v"));
  EXPECT_EQ(zendral::splitCrammedPair("Version:"), CrammedPair("Version", ""));
  EXPECT_THROW(zendral::splitCrammedPair("Version"), qfw::InvalidArgumentException);
  EXPECT_THROW(zendral::splitCrammedPair(""), qfw::InvalidArgumentException);
  EXPECT_THROW(zendral::splitCrammedPair("a:b:c"), qfw::InvalidArgumentException);
}

}  // namespace
