/*
 * Tests appendJsonString against exact expected text for well-formed, escaped and malformed input.
 * It then runs every two-byte string and many three-byte strings through it, using the strict
 * reader in jsontest to check that each result is valid JSON that decodes to withReplacements of
 * the input. JsonWriter cases compare the text with a literal and also parse it. The last test
 * checks that the reader refuses invalid texts, because the other checks lean on it.
 */
#include "qfw/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "qfw/json_test_support.h"

namespace qfw {
namespace {

// Writes into a fresh string, so the result is the quoted literal alone.
std::string asJson(std::string_view bytes) {
  std::string out;
  appendJsonString(out, bytes);
  return out;
}

TEST(JsonString, EscapesWhatJsonForbidsAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string json;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain path", "/usr/bin/id", R"("/usr/bin/id")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete and slash pass", "\x7f/", "\"\x7f/\""},
      {"two-byte character", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte character", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte character", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"last before surrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asJson(c.bytes), c.json);
  }
}

// Each byte that is not part of a well-formed sequence is one \ufffd; the
// well-formed characters around it stay.
TEST(JsonString, ReplacesEachByteOfMalformedUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string json;
  } cases[] = {
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"lead byte at the end", "a\xc3", R"("a\ufffd")"},
      {"lead byte before ASCII", "\xc3(", R"("\ufffd(")"},
      {"truncated three-byte sequence", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"bytes never in UTF-8", "\xf5\xfe\xff", R"("\ufffd\ufffd\ufffd")"},
      {"Latin-1 file name", "/tmp/caf\xe9", R"("/tmp/caf\ufffd")"},
      {"malformed then well-formed", "\xff\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asJson(c.bytes), c.json);
  }
}

// Every string of two bytes, and three-byte strings over the bytes where
// UTF-8's rules change, give valid JSON that reads back as the bytes with
// each malformed byte replaced (well-formed strings as themselves).
TEST(JsonString, AnyBytesGiveValidJson) {
  auto check = [](const std::string& bytes) {
    // The reader decodes UTF-8 by code point, not by the writer's byte ranges, so agreement checks
    // one method against the other.
    std::optional<std::vector<std::string>> read = jsontest::readJson(asJson(bytes));
    ASSERT_TRUE(read.has_value()) << asJson(bytes);
    // The whole text is one string value, so exactly one decoded string comes back.
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front(), jsontest::withReplacements(bytes));
  };
  // All 65536 two-byte strings.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) check(std::string{char(a), char(b)});
  // These include each bound utf8SequenceLength compares lead and second bytes with, such as 0xC2,
  // 0xE0, 0xED, 0xF4, 0x8F, 0x9F and 0xA0; 23 bytes give 12167 three-byte strings.
  const unsigned char edges[] = {0x00, 0x1f, 0x22, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1,
                                 0xc2, 0xdf, 0xe0, 0xed, 0xee, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges) check(std::string{char(a), char(b), char(c)});
}

TEST(JsonWriter, PlacesCommasAndNesting) {
  struct Case {
    const char* name;
    // A plain function pointer; the captureless lambdas below convert to it.
    void (*write)(JsonWriter&);
    const char* json;
  } cases[] = {
      {"empty object", [](JsonWriter& w) { w.beginObject().endObject(); }, "{}"},
      {"empty array", [](JsonWriter& w) { w.beginArray().endArray(); }, "[]"},
      {"scalars", [](JsonWriter& w) {
         w.beginObject().key("a").number(1).key("b").boolean(true).key("c").boolean(false).key("d").null();
         w.key("e").string("x").endObject();
       }, R"({"a":1,"b":true,"c":false,"d":null,"e":"x"})"},
      {"arrays in objects in arrays", [](JsonWriter& w) {
         w.beginArray().beginObject().key("l").beginArray().number(1).number(2).endArray().endObject();
         w.beginObject().endObject().beginArray().endArray().null().endArray();
       }, R"([{"l":[1,2]},{},[],null])"},
      {"empty containers as values", [](JsonWriter& w) {
         // After key("o"), beginObject() runs beforeValue(), which clears afterKey_ without
         // writing a comma; the next key() finds the outer object already marked, so a comma
         // precedes "a".
         w.beginObject().key("o").beginObject().endObject().key("a").beginArray().endArray().key("n").number(0);
         w.endObject();
       }, R"({"o":{},"a":[],"n":0})"},
      {"optional strings", [](JsonWriter& w) {
         w.beginArray().stringOrNull(std::string("s")).stringOrNull(std::nullopt).endArray();
       }, R"(["s",null])"},
      {"extreme numbers", [](JsonWriter& w) {
         // INT64_MIN has no positive counterpart, so this checks that std::to_string keeps the
         // sign and all 19 digits.
         w.beginArray().number(std::numeric_limits<int64_t>::min()).number(std::numeric_limits<int64_t>::max());
         w.number(-1).endArray();
       }, "[-9223372036854775808,9223372036854775807,-1]"},
      {"escaped key", [](JsonWriter& w) { w.beginObject().key("a\"\n").string("\xff").endObject(); },
       R"({"a\"\n":"\ufffd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter writer;
    c.write(writer);
    EXPECT_EQ(writer.text(), c.json);
    // The text must also read back as JSON, not only match the literal.
    EXPECT_TRUE(jsontest::readJson(writer.text()).has_value());
  }
}

// The reader the tests rely on refuses what is not JSON.
TEST(JsonTestReader, RefusesInvalidTexts) {
  // Each text breaks one reader rule; for "01", number() takes only the 0, and read() then finds
  // the 1 left over.
  const char* invalid[] = {"",        "{",           "[1,]",       "{\"a\"}",       "{\"a\":1,}", "01",
                           "1.",      "\"\\x\"",     "\"\x01\"",   "\"\\ud800\"",   "\"\xc3\"",   "[] []",
                           "tru",     "{1:2}",       "\"abc",      "\"\\udc00\"",   "-",          "1e"};
  for (const char* text : invalid) EXPECT_FALSE(jsontest::readJson(text).has_value()) << text;
  EXPECT_EQ(jsontest::readJson(R"([" \u00e9\ud83d\ude00", {"k": -0.5e+3}])"),
            (std::vector<std::string>{" \xc3\xa9\xf0\x9f\x98\x80", "k"}));
}

}  // namespace
}  // namespace qfw
