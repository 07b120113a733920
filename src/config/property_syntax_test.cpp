// Tests of the property-file text rules called directly: line splitting, list
// splitting, references and line joining, without a file per case.
#include "config/property_syntax.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vx::props;

struct LineCase {
  const char* line;
  bool defines;
  const char* key;
  const char* value;
};

TEST(PropertySyntax, SplitsKeyFromValue) {
  const LineCase cases[] = {
      {"", false, "", ""},
      {" \t ", false, "", ""},
      {"=value", false, "", ""},               // an empty key defines nothing
      {"\"\" = v", false, "", ""},             // nor does a quoted empty one
      {"key", true, "key", ""},
      {"  key = a   b ", true, "key", "a b"},
      {"key:=v", true, "key", "v"},
      {"key =v", true, "key", "v"},
      {"key  = v", true, "key", "= v"},        // only one blank before '=' joins the separator
      {"a\\=b = c", true, "a=b", "c"},
      {"k\\", true, "k\\", ""},                // a lone trailing backslash stays in the key
      {"k = x\\ty", true, "k", "x\ty"},
      {"k = 'a   b'  c", true, "k", "'a   b' c"},
  };
  for (const auto& c : cases) {
    PropertyLine out;
    ASSERT_EQ(splitPropertyLine(c.line, out), c.defines) << '[' << c.line << ']';
    if (!c.defines) continue;
    EXPECT_EQ(out.key, c.key) << '[' << c.line << ']';
    EXPECT_EQ(out.value, c.value) << '[' << c.line << ']';
  }
}

TEST(PropertySyntax, SplitsLists) {
  using Items = std::vector<std::string>;
  const std::map<std::string, Items> inlineCases = {
      {"", {}},
      {" , ,", {}},
      {"a,b c", {"a", "b", "c"}},
      {"'a, b' c", {"a, b", "c"}},
      {"a\\,b", {"a,b"}},
      {"\"x\\ty\"", {"x\ty"}},
  };
  for (const auto& [text, items] : inlineCases) EXPECT_EQ(splitInlineList(text), items) << '[' << text << ']';

  const std::map<std::string, Items> fileCases = {
      {"  # note", {}},
      {"! note", {}},
      {" a,,b  c ", {"a", "b", "c"}},
      {"\"d e\"", {"d", "e"}},  // unquoted first, then split: list files know no quoting of items
      {"a\\,b", {"a\\", "b"}},  // nor escapes
  };
  for (const auto& [text, items] : fileCases) EXPECT_EQ(splitListFileLine(text), items) << '[' << text << ']';
}

TEST(PropertySyntax, ExpandsReferencesThroughTheLookup) {
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& name) {
    asked.push_back(name);
    return name == "Q" ? std::string("\"quoted\"") : name == "E" ? std::string() : "<" + name + ">";
  };
  EXPECT_EQ(expandReferences("$A_1.$2x $Q $E. \\$B '$C' \"$D\" $", lookup),
            "<A_1>.<2>x quoted . \\$B '$C' \"<D>\" ");
  EXPECT_EQ(asked, (std::vector<std::string>{"A_1", "2", "Q", "E", "D"}));
}

struct ReadCase {
  const char* text;
  bool join;
  std::vector<std::string> lines;
};

TEST(PropertySyntax, ReadsAndJoinsLines) {
  const ReadCase cases[] = {
      {"a\nb", true, {"a", "b"}},
      {"a \\\n  b\\\nc\nd\n", true, {"a    b c", "d"}},
      {"a\\\\\nb\n", true, {"a\\\\", "b"}},
      {"# c \\\nb\n", true, {"", "b"}},
      {"# c \\\nb\n", false, {"# c \\", "b"}},
      {"a\\", true, {"a\\"}},  // a backslash at the end of the file joins nothing
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    char buf[kLineBuffer];
    std::vector<std::string> lines;
    while (readLine(f, buf, c.join) == LineRead::Line) lines.emplace_back(buf);
    fclose(f);
    EXPECT_EQ(lines, c.lines) << '[' << c.text << ']';
  }
}

}  // namespace
