// Tests of the property-file text rules called directly: line splitting, list
// splitting, references, and line reading through a stream and in blocks.
#include "config/property_syntax.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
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
  size_t budget = kExpansionBudget;
  EXPECT_EQ(expandReferences("$A_1.$2x $Q $E. \\$B '$C' \"$D\" $", lookup, budget),
            "<A_1>.<2>x quoted . \\$B '$C' \"<D>\" ");
  EXPECT_EQ(asked, (std::vector<std::string>{"A_1", "2", "Q", "E", "D"}));
  // Only substituted text spends the budget; it may be spent to the last byte.
  budget = 6;
  EXPECT_EQ(expandReferences("literal $A$B", lookup, budget), "literal <A><B>");
  EXPECT_EQ(budget, 0u);
  budget = 5;
  EXPECT_THROW(expandReferences("$A$B", lookup, budget), ExpansionBudgetExceeded);
}

struct ReadCase {
  const char* text;
  bool join;
  std::vector<std::string> lines;
};

// The lines of text read through a stdio stream, or through a BlockReader
// whose block is as small as allowed, so that lines and joins cross refills.
std::vector<std::string> readLines(const std::string& text, bool join, bool blocks) {
  FILE* f = tmpfile();
  EXPECT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
  rewind(f);
  char buf[kLineBuffer];
  char block[kLineBuffer];
  BlockReader reader{fileno(f), block, sizeof block};
  std::vector<std::string> lines;
  while ((blocks ? readLine(reader, buf, join) : readLine(f, buf, join)) == LineRead::Line) lines.emplace_back(buf);
  fclose(f);
  return lines;
}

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
    for (bool blocks : {false, true}) EXPECT_EQ(readLines(c.text, c.join, blocks), c.lines) << '[' << c.text << ']';
  }
}

// Reading in blocks gives the lines a stream gives wherever a block ends:
// inside a line, inside a join, at a full line buffer, at a NUL byte.
TEST(PropertySyntax, BlocksReadAsTheStreamDoes) {
  const std::string longLine(1500, 'x');
  const std::string texts[] = {
      "k = " + longLine + "\n" + "a = b\n",
      std::string(1020, 'y') + "\\\n" + std::string(700, 'z') + "\\\nend\n",
      std::string(1022, 'q') + "\\\nnext\n" + std::string(1023, 'r') + "\\\n#c\nlast",
      std::string("a = 1\0hidden\\\nb = 2\n", 20) + std::string(2000, 'n') + "\\",
      std::string(3000, '\n') + "tail = t",
  };
  for (const std::string& text : texts) {
    for (bool join : {true, false}) {
      std::vector<std::string> fromStream = readLines(text, join, false);
      EXPECT_GT(fromStream.size(), 1u);
      EXPECT_EQ(readLines(text, join, true), fromStream) << text.substr(0, 40);
    }
  }
}

TEST(PropertySyntax, FailedBlockReadIsAnError) {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // reading a directory fails
  ASSERT_GE(fd, 0);
  char buf[kLineBuffer];
  char block[kLineBuffer];
  BlockReader reader{fd, block, sizeof block};
  EXPECT_EQ(readLine(reader, buf, true), LineRead::Error);
  close(fd);
}

// The fast split agrees with the general rules on every line it takes, and
// leaves alone the lines that need them.
TEST(PropertySyntax, PlainSplitAgreesWithTheGeneralRules) {
  const char* plain[] = {"", " \t ", "=value", ":v", "key", "  key = a   b ", "key:=v", "key =v", "key  = v",
                         "k\tv  w\t", "k = ", "a.b.c=x y\r", "k : v", "k :v"};
  for (const char* line : plain) {
    std::string buf = line;
    std::string_view key, value;
    PlainLine judged = splitPlainLine(buf.data(), key, value);
    PropertyLine general;
    bool defines = splitPropertyLine(line, general);
    ASSERT_EQ(judged, defines ? PlainLine::Split : PlainLine::Nothing) << '[' << line << ']';
    if (!defines) continue;
    EXPECT_EQ(key, general.key) << '[' << line << ']';
    EXPECT_EQ(value, general.value) << '[' << line << ']';
    EXPECT_EQ(key.data()[key.size()], '\0');
    EXPECT_EQ(value.data()[value.size()], '\0');
  }
  const char* special[] = {"k = $HOME", "k = 'a  b'", "k = \"a\"", "a\\=b = c", "k = x\\ty", "$k = v"};
  for (const char* line : special) {
    std::string buf = line;
    std::string_view key, value;
    EXPECT_EQ(splitPlainLine(buf.data(), key, value), PlainLine::Special) << '[' << line << ']';
    EXPECT_EQ(buf, line);
  }
}

}  // namespace
