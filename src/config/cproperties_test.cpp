// Tests of the property-file parser: line syntax, quoting, escapes, variable
// references, key-set variables, value lists, list files and security checks.
#include "config/cproperties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

using vx::testing::TempDir;

// The second and third strings of a property-list item: the value and the intermediate value.
struct Entry {
  std::string value, interValue;
};

// SetUp points the key-set prefix into the temporary directory, so kset.* files written there
// decide the key-set variables. It also unsets DOMAIN and VXTEST_VAR so the environment cannot
// leak into the expected values.
class PropsTest : public ::testing::Test {
 public:
  void SetUp() override {
    cpropertiesSetKsetPrefix((dir.path() + "/kset.").c_str());
    unsetenv("DOMAIN");
    unsetenv("VXTEST_VAR");
  }
  void TearDown() override {
    if (props) deleteProps(props);
    cpropertiesSetKsetPrefix(nullptr);
    unsetenv("VXTEST_VAR");
  }

  // Writes test.conf with the given mode and replaces any earlier object. Passing 1 as the third
  // argument lets references be replaced; KeepModeLeavesReferences passes 0 and gets them back
  // unexpanded.
  int load(const std::string& text, mode_t mode = 0644) {
    std::string path = dir.write("test.conf", text, mode);
    if (props) deleteProps(props);
    props = nullptr;
    return newPropsFromFile(&props, path.c_str(), 1, 0);
  }

  // Scans the whole property list (a null prefix) for an item whose first string is name, keeping
  // the last match. Each item holds the name, the value and the intermediate value. The list is
  // handed back through delFreeList.
  std::optional<Entry> entry(const std::string& name) {
    int st = 0;
    ValueList* list = props->getPropertyList(props, nullptr, &st);
    EXPECT_EQ(st, 0);
    std::optional<Entry> found;
    for (ValueListItem* item = list->first(list); item; item = list->next(list, item)) {
      if (name == valueListItemString(item, 0)) found = Entry{valueListItemString(item, 1), valueListItemString(item, 2)};
    }
    props->delFreeList(props, list);
    return found;
  }

  // "<missing>" stands for an absent entry, so a missing entry can never equal an empty value.
  std::string value(const std::string& name) {
    auto e = entry(name);
    return e ? e->value : "<missing>";
  }

  // nullopt when no list comes back.
  std::optional<std::vector<std::string>> list(const std::string& name, const char* def, int* status = nullptr) {
    // Each item's first string becomes one element. The list is not freed here: it stays on the
    // object's free list until the object is deleted.
    int st = 0;
    ValueList* l = props->getValueList(props, name.c_str(), def, &st);
    if (status) *status = st;
    if (!l) return std::nullopt;
    std::vector<std::string> items;
    for (ValueListItem* item = l->first(l); item; item = l->next(l, item)) items.emplace_back(valueListItemString(item, 0));
    return items;
  }

  TempDir dir;
  Props* props = nullptr;
};

// One line-syntax case: the file text, the key to look up, and the expected value and intermediate
// value.
struct ParseCase {
  const char* name;
  const char* text;
  const char* key;
  const char* value;
  const char* interValue;  // nullptr: not checked
};

class ParseTest : public PropsTest, public ::testing::WithParamInterface<ParseCase> {};

// VXTEST_VAR and kset.domain are set for every case, so any case can reference an environment
// variable or a key-set variable.
TEST_P(ParseTest, GivesValue) {
  const ParseCase& c = GetParam();
  setenv("VXTEST_VAR", "fromenv", 1);
  dir.write("kset.domain", "example\n");
  ASSERT_EQ(load(c.text), 0);
  auto e = entry(c.key);
  ASSERT_TRUE(e.has_value()) << c.text;
  EXPECT_EQ(e->value, c.value) << c.text;
  if (c.interValue) {
    EXPECT_EQ(e->interValue, c.interValue) << c.text;
  }
}

// A single blank before "=" joins the separator, as in "key = value". In "key  =  value" the two
// blanks end the separator, so "=" and one blank begin the value. Hex escapes take upper-case
// digits only, so "\x4a" falls back to the plain-character escape and gives "x4a".
const ParseCase kParseCases[] = {
    {"blanks_equals", "key = value\n", "key", "value", "value"},
    {"equals", "key=value\n", "key", "value", nullptr},
    {"colon_blank", "key: value\n", "key", "value", nullptr},
    {"colon_equals", "key:=value\n", "key", "value", nullptr},
    {"blank_only", "key value\n", "key", "value", nullptr},
    {"two_blanks_before_equals", "key  =  value\n", "key", "= value", nullptr},
    {"indented_hash_is_key", "  # text\n", "#", "text", nullptr},
    {"name_lookup_ignores_case", "MyKey = v\n", "MyKey", "v", nullptr},
    {"last_line_wins_case_insensitive", "Key = 1\nKEY = 2\n", "Key", "2", nullptr},
    {"no_separator_empty_value", "lonely\n", "lonely", "", ""},
    {"escaped_separator_in_key", "k\\:e\\ y = v\n", "k:e y", "v", nullptr},
    {"quoted_key", "\"qk\" = v\n", "qk", "v", nullptr},
    {"continuation", "a = one \\\ntwo\n", "a", "one two", nullptr},
    {"continuation_twice", "a = one\\\n  two\\\nthree\n", "a", "one two three", nullptr},
    {"even_backslashes_do_not_continue", "a = one\\\\\ntwo = 2\n", "a", "one\\", nullptr},
    {"comment_never_continues", "# note \\\nb = 1\n", "b", "1", nullptr},
    // The file ends after the line feed: the continuation joins nothing.
    {"continuation_on_the_last_line", "a = one \\\n", "a", "one", nullptr},
    // The file ends on the backslash: no continuation, the backslash stays.
    {"continuation_at_the_end_of_file", "a = one \\", "a", "one \\", nullptr},
    {"blank_runs_collapse", "v =   a    b  \t c   \n", "v", "a b c", "a b c"},
    {"blanks_kept_in_quotes", "v = \"a    b\"\n", "v", "a    b", "\"a    b\""},
    {"wholly_quoted", "v = \"a b\"\n", "v", "a b", "\"a b\""},
    {"partly_quoted_keeps_quotes", "v = a \"b c\"\n", "v", "a \"b c\"", nullptr},
    {"single_quotes_keep_escapes", "v = 'a\\qb'\n", "v", "a\\qb", nullptr},
    {"escaped_quote_in_double", "v = \"a\\\"b\"\n", "v", "a\"b", nullptr},
    {"control_escapes_everywhere", "v = 'a\\tb'\n", "v", "a\tb", "'a\tb'"},
    {"newline_escape", "v = a\\nb\n", "v", "a\nb", nullptr},
    {"hex_escape_upper_only", "v = \\x41\\x4a\n", "v", "Ax4a", nullptr},
    {"other_escape_is_char", "v = \\q\\\\\n", "v", "q\\", nullptr},
    {"trailing_escaped_blank_kept", "v = a\\ \n", "v", "a ", nullptr},
    {"kset_variable", "p = $DOMAIN/x\n", "p", "example/x", "example/x"},
    {"environment_variable", "p = <$VXTEST_VAR>\n", "p", "<fromenv>", nullptr},
    {"earlier_property", "a = one\nb = $a-two\n", "b", "one-two", nullptr},
    {"environment_before_property", "VXTEST_VAR = prop\nb = $VXTEST_VAR\n", "b", "fromenv", nullptr},
    {"reference_in_double_quotes", "p = \"$DOMAIN x\"\n", "p", "example x", nullptr},
    {"reference_in_single_quotes", "p = '$HOME'\n", "p", "$HOME", nullptr},
    {"escaped_dollar", "p = \\$HOME\n", "p", "$HOME", "\\$HOME"},
    {"unknown_reference_removed", "p = a$VX_NOT_SET_ANYWHERE-b\n", "p", "a-b", nullptr},
    {"digit_name_is_one_digit", "p = $1abc\n", "p", "abc", nullptr},
    {"lone_dollar_removed", "p = a$ b\n", "p", "a b", nullptr},
    {"inserted_text_not_expanded", "a = \\$DOMAIN\nb = $a\n", "b", "$DOMAIN", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Lines, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines starting with "#" or "!" and blank lines add no entry, yet the object still counts as
// loaded.
TEST_F(PropsTest, CommentsAndBlankLinesDefineNothing) {
  ASSERT_EQ(load("# comment\n! other\n\n   \n"), 0);
  EXPECT_EQ(props->size(props), 0);
  EXPECT_EQ(props->isLoaded(props), 1);
}

// The 1100-character value plus "k = " makes 1104 characters. The first 1023 hold the key and 1019
// x's. The remaining 81 x's form a line with no separator: a key with an empty value, which is the
// second entry.
TEST_F(PropsTest, LongPhysicalLineContinuesAsNextLine) {
  std::string longValue(1100, 'x');
  ASSERT_EQ(load("k = " + longValue + "\n"), 0);
  // The first 1023 characters are one line; the rest is read as a line of its own.
  EXPECT_EQ(value("k"), longValue.substr(0, 1019));
  EXPECT_EQ(props->size(props), 2);
}

// Joining drops the backslash and line feed and puts one blank between the parts, so the value is
// 1000 a's, a blank and 18 b's, 1019 characters in all. The other 82 b's become a second entry.
TEST_F(PropsTest, JoiningStopsWhenTheBufferIsFull) {
  std::string first = "k = " + std::string(1000, 'a') + "\\\n";
  std::string second = std::string(100, 'b') + "\n";
  ASSERT_EQ(load(first + second), 0);
  std::string joined = value("k");
  EXPECT_EQ(joined.size(), 1019u);  // 1023 minus "k = "
  EXPECT_EQ(joined.substr(1000, 2), " b");
  // The rest of the second line becomes a line (a property) of its own.
  EXPECT_EQ(props->size(props), 2);
}

// Each case overwrites its kset file before the load. Blanks around the text are trimmed and one
// trailing line feed is allowed. Any other control character, or an empty file, gives "<unknown>".
// For zonename, text in "CN=...," form yields the part after "CN=". With kset.host removed,
// JOINNAME reads "<unknown>".
TEST_F(PropsTest, KeySetVariables) {
  struct {
    const char* file;
    const char* content;
    const char* variable;
    const char* expected;
  } cases[] = {
      {"host", "myhost\n", "JOINNAME", "myhost"},
      {"site", "  site one  ", "SITE", "site one"},
      {"domain", "example\n\n", "DOMAIN", "<unknown>"},  // a second line feed is a control character
      {"domain", "ex\tample", "DOMAIN", "<unknown>"},
      {"domain", "", "DOMAIN", "<unknown>"},
      {"zonename", "CN=zone1,OU=Zones,DC=example", "ZONE", "zone1"},
      {"zonename", "plainzone\n", "ZONE", "plainzone"},
  };
  for (const auto& c : cases) {
    dir.write(std::string("kset.") + c.file, c.content);
    ASSERT_EQ(load(std::string("v = $") + c.variable + "\n"), 0);
    EXPECT_EQ(value("v"), c.expected) << c.file << ": " << c.content;
  }
  unlink(dir.file("kset.host").c_str());
  ASSERT_EQ(load("v = $JOINNAME\n"), 0);
  EXPECT_EQ(value("v"), "<unknown>");
}

// With both sources set, the key-set file supplies DOMAIN.
TEST_F(PropsTest, KeySetVariableComesBeforeEnvironment) {
  setenv("DOMAIN", "fromenv", 1);
  dir.write("kset.domain", "example\n");
  ASSERT_EQ(load("p = $DOMAIN\n"), 0);
  EXPECT_EQ(value("p"), "example");
  unsetenv("DOMAIN");
}

// Values referencing earlier values double with each line; the load stops
// as out of memory once they would pass the budget, instead of taking
// gigabytes for a file of a few hundred bytes.
TEST_F(PropsTest, ValuesDoublingLineByLineStopAtTheBudget) {
  // v0 has 16 characters and each later value doubles the one before, so vi has 16·2^i characters.
  // v11 has 16·2048 = 32768 (32 << 10), and v30 would have 16 GiB. The full file fails with
  // PROPS_ENOMEM, while the file cut before v12 loads whole.
  std::string text = "v0 = 0123456789abcdef\n";
  for (int i = 1; i <= 30; ++i)
    text += "v" + std::to_string(i) + " = $v" + std::to_string(i - 1) + "$v" + std::to_string(i - 1) + "\n";
  EXPECT_EQ(load(text), PROPS_ENOMEM);

  // Within the budget the same references load whole.
  text.resize(text.find("v12 = "));
  ASSERT_EQ(load(text), PROPS_OK);
  EXPECT_EQ(value("v11").size(), 32u << 10);

  // Plain values, however long together, leave the budget to references.
  std::string plain;
  // 80 plain values of 1000 characters each, 80000 in all, are more text than v0 to v11 together
  // (65520). The load still succeeds, so only text inserted by references is counted against the
  // budget.
  for (int i = 0; i < 80; ++i) plain += "p" + std::to_string(i) + " = " + std::string(1000, 'x') + "\n";
  ASSERT_EQ(load(plain + "r = $p0\n"), PROPS_OK);
  EXPECT_EQ(value("r").size(), 1000u);
}

// With 0 as the third argument, "$HOME/x" is stored exactly as written.
TEST_F(PropsTest, KeepModeLeavesReferences) {
  std::string path = dir.write("keep.conf", "p = $HOME/x\n");
  ASSERT_EQ(newPropsFromFile(&props, path.c_str(), 0, 0), 0);
  EXPECT_EQ(value("p"), "$HOME/x");
}

// A successful reload returns 1 with status 0 and keeps only the new file's entries. A reload of a
// missing file returns 0 and sets status -2, the same status newPropsFromFile gives for a missing
// file.
TEST_F(PropsTest, ReloadDiscardsEntriesAndResults) {
  ASSERT_EQ(load("a = 1\nb = x y\n"), 0);
  ASSERT_TRUE(list("b", nullptr).has_value());
  std::string other = dir.write("other.conf", "c = 3\n");
  int st = 0;
  EXPECT_EQ(props->reload(props, other.c_str(), &st), 1);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(value("a"), "<missing>");
  EXPECT_EQ(value("c"), "3");
  EXPECT_EQ(props->reload(props, dir.file("missing.conf").c_str(), &st), 0);
  EXPECT_EQ(st, -2);
}

// One inline-list case: the file text, the default passed to getValueList, and the expected items
// of "l".
struct ListCase {
  const char* name;
  const char* text;
  const char* def;
  std::vector<std::string> items;
};

class InlineListTest : public PropsTest, public ::testing::WithParamInterface<ListCase> {};

// The status starts at 1 so the test can see getValueList set it to 0.
TEST_P(InlineListTest, GivesItems) {
  const ListCase& c = GetParam();
  ASSERT_EQ(load(c.text), 0);
  int st = 1;
  auto items = list("l", c.def, &st);
  EXPECT_EQ(st, 0);
  ASSERT_TRUE(items.has_value()) << c.text;
  EXPECT_EQ(*items, c.items) << c.text;
}

// Commas and blank runs separate items. A quoted part, or text joined by an escaped blank or
// comma, stays one item. The "\t" escape yields a tab, which separates like a blank. A default is
// split the same way, and it is used only when the property is missing.
const ListCase kListCases[] = {
    {"commas_and_blanks", "l = a, b  c\n", nullptr, {"a", "b", "c"}},
    {"wholly_quoted_is_one_item", "l = \"a b\"\n", nullptr, {"a b"}},
    {"quoted_part_is_one_item", "l = a \"b c\"\n", nullptr, {"a", "b c"}},
    {"escaped_separator_extends_item", "l = a\\ b,c\\,d\n", nullptr, {"a b", "c,d"}},
    {"quoted_empty_item", "l = \"\"\n", nullptr, {""}},
    {"tab_escape_separates", "l = a\\tb\n", nullptr, {"a", "b"}},
    {"property_before_default", "l = x\n", "y,z", {"x"}},
    {"default_for_missing_property", "other = 1\n", "y, z", {"y", "z"}},
};

INSTANTIATE_TEST_SUITE_P(Lists, InlineListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty property gives no list even when a default is given. A missing property with a null or
// empty default gives no list either. The status stays 0 in every case.
TEST_F(PropsTest, ValueListGivesNothingWithoutText) {
  ASSERT_EQ(load("empty =\n"), 0);
  int st = 1;
  EXPECT_FALSE(list("empty", "a,b", &st).has_value());  // an empty property does not fall back
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(list("missing", nullptr, &st).has_value());
  EXPECT_FALSE(list("missing", "", &st).has_value());
  EXPECT_EQ(st, 0);
}

// Asking for "L" returns the very pointer first got for "l", so names match without case. Each
// default keeps its own cached list, so "x" and "y" give different items for the same missing
// name.
TEST_F(PropsTest, ValueListIsCachedPerNameAndDefault) {
  ASSERT_EQ(load("l = a b\n"), 0);
  ValueList* first = props->getValueList(props, "l", "d", nullptr);
  EXPECT_EQ(props->getValueList(props, "L", "d", nullptr), first);
  // A missing property asked with another default gets that default's list.
  EXPECT_EQ(*list("missing", "x"), std::vector<std::string>{"x"});
  EXPECT_EQ(*list("missing", "y"), std::vector<std::string>{"y"});
}

// A zero-filled Props fails the validity check, and a null name is refused with the same -22.
// saveProperty and getTime give -38, and getTime still returns the default it was passed (7). A
// null out-pointer gives -5 and an empty path gives -2.
TEST_F(PropsTest, InvalidObjectAndUnprovidedSlots) {
  ASSERT_EQ(load("a = 1\n"), 0);
  Props fake{};
  int st = 0;
  EXPECT_EQ(props->getValueList(&fake, "a", "x", &st), nullptr);
  EXPECT_EQ(st, -22);
  EXPECT_EQ(props->getValueList(props, nullptr, "x", &st), nullptr);
  EXPECT_EQ(st, -22);
  EXPECT_EQ(props->size(&fake), -22);
  EXPECT_EQ(deleteProps(&fake), -22);
  EXPECT_EQ(props->saveProperty(props, "/nonexistent"), -38);
  EXPECT_EQ(props->getTime(props, "a", 7, &st), 7);
  EXPECT_EQ(st, -38);
  EXPECT_EQ(newProps(nullptr, 1, 0), -5);
  EXPECT_EQ(newPropsFromFile(nullptr, "x", 1, 0), -5);
  Props* none = nullptr;
  EXPECT_EQ(newPropsFromFile(&none, "", 1, 0), -2);
}

// "log" is left out because it does not start with "log.". "LOG.c" is left out because the prefix
// compare keeps case.
TEST_F(PropsTest, PropertyListByPrefix) {
  ASSERT_EQ(load("log = INFO\nlog.a = DEBUG\nlog.b = WARN\nLOG.c = x\nother = 1\n"), 0);
  int st = 1;
  // Names come back newest first, because new entries are pushed at the head of the list.
  ValueList* l = props->getPropertyList(props, "log.", &st);
  EXPECT_EQ(st, 0);
  std::vector<std::string> names;
  for (ValueListItem* item = l->first(l); item; item = l->next(l, item)) names.emplace_back(valueListItemString(item, 0));
  // Newest first; the prefix compares case-sensitively and a name equal to it is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"log.b", "log.a"}));
}

// ---------------------------------------------------------------- list files and security

class ListFileTest : public PropsTest {
 public:
  // The list file holds comment lines, a blank line and the quoted "d e". chown sets the owner and
  // group the security checks look at.
  std::string listFile(uid_t owner = 0, mode_t mode = 0644, gid_t group = 0) {
    std::string path = dir.write("list", "# comment\n! other\n  a, b  c  \n\n\"d e\"\nf\n", mode);
    EXPECT_EQ(chown(path.c_str(), owner, group), 0);
    return path;
  }
};

// Owners 0, 3 and 4 are all accepted. Unlike inline lists, quotes in a list file do not keep "d e"
// together: it gives two items.
TEST_F(ListFileTest, ReadsItemsFromAcceptedFile) {
  for (uid_t owner : {0u, 3u, 4u}) {
    std::string path = listFile(owner);
    ASSERT_EQ(load("l = file:" + path + "\n"), 0);
    int st = 1;
    auto items = list("l", "dflt", &st);
    EXPECT_EQ(st, 0) << owner;
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(*items, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"})) << owner;
  }
}

// Each refused or unreadable file sets its status and falls back to the default "x, y".
TEST_F(ListFileTest, RefusedFilesFallBackToDefault) {
  struct Case {
    const char* name;
    int expected;
    std::function<std::string(ListFileTest&)> make;
  };
  std::vector<Case> cases = {
      {"owner_uid_5", -125, [](ListFileTest& t) { return t.listFile(5); }},
      {"others_writable", -125, [](ListFileTest& t) { return t.listFile(0, 0646); }},
      {"writable_by_group_5", -125, [](ListFileTest& t) { return t.listFile(0, 0664, 5); }},
      {"symlink", -125,
       [](ListFileTest& t) {
         std::string target = t.listFile();
         std::string link = t.dir.file("link");
         unlink(link.c_str());
         EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
         return link;
       }},
      {"two_hard_links", -125,
       [](ListFileTest& t) {
         std::string target = t.listFile();
         std::string other = t.dir.file("hard");
         unlink(other.c_str());
         EXPECT_EQ(link(target.c_str(), other.c_str()), 0);
         return target;
       }},
      {"missing", -2, [](ListFileTest& t) { return t.dir.file("nothing-here"); }},
      {"directory", -5, [](ListFileTest& t) { return t.dir.path(); }},
  };
  for (auto& c : cases) {
    // make runs first because it builds the file, or the link to it, that this case loads.
    std::string path = c.make(*this);
    ASSERT_EQ(load("l = file:" + path + "\n"), 0);
    int st = 0;
    auto items = list("l", "x, y", &st);
    EXPECT_EQ(st, c.expected) << c.name;
    ASSERT_TRUE(items.has_value()) << c.name;
    EXPECT_EQ(*items, (std::vector<std::string>{"x", "y"})) << c.name;
    // Without a default nothing comes back, with the status still set.
    ASSERT_EQ(load("m = file:" + path + "\n"), 0);
    EXPECT_FALSE(list("m", nullptr, &st).has_value()) << c.name;
    EXPECT_EQ(st, c.expected) << c.name;
    // Removes the second link made by the two_hard_links case, so the cases after it start with a
    // single link.
    unlink(dir.file("hard").c_str());
  }
}

// Group write access is accepted when the group is 0; the same mode with group 5 is refused.
TEST_F(ListFileTest, WritableByRootsGroupIsRead) {
  ASSERT_EQ(load("l = file:" + listFile(0, 0664, 0) + "\n"), 0);
  int st = 1;
  auto items = list("l", "dflt", &st);
  EXPECT_EQ(st, 0);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 6u);
}

// "fi\le" loses its backslash through the plain-character escape, so the "file:" prefix is still
// recognised and the file's six items are read. "FILE:" is not taken as the prefix, so the whole
// text becomes a single item.
TEST_F(ListFileTest, FilePrefixIgnoresBackslashesAndCase) {
  std::string path = listFile();
  ASSERT_EQ(load("l = fi\\le:" + path + "\nm = FILE:" + path + "\n"), 0);
  EXPECT_EQ(list("l", nullptr)->size(), 6u);
  EXPECT_EQ(*list("m", nullptr), (std::vector<std::string>{"FILE:" + path}));
}

// The main file passes the same owner and write checks as a list file. On refusal the object is
// still created and holds no entries, which is why size is called either way.
TEST_F(PropsTest, MainFileSecurityChecks) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    int expected;
    gid_t group = 0;
  } cases[] = {
      {"root_0644", 0, 0644, 0},
      {"uid4_0600", 4, 0600, 0},
      {"uid5", 5, 0644, -125},
      {"others_writable", 0, 0666, -125},
      {"writable_by_roots_group", 0, 0664, 0},
      {"writable_by_group_5", 0, 0664, -125, 5},
      {"group_5_read_only", 0, 0644, 0, 5},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("main.conf", "a = 1\n", c.mode);
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    if (props) deleteProps(props);
    props = nullptr;
    EXPECT_EQ(newPropsFromFile(&props, path.c_str(), 1, 0), c.expected) << c.name;
    EXPECT_EQ(props->size(props), c.expected == 0 ? 1 : 0) << c.name;
  }
}

// Unlike a list file, the main file may be reached through a symbolic link or have a second hard
// link.
TEST_F(PropsTest, MainFileMayBeLinked) {
  std::string target = dir.write("real.conf", "a = 1\n");
  std::string sym = dir.file("sym.conf");
  ASSERT_EQ(symlink(target.c_str(), sym.c_str()), 0);
  ASSERT_EQ(link(target.c_str(), dir.file("hard.conf").c_str()), 0);
  ASSERT_EQ(newPropsFromFile(&props, sym.c_str(), 1, 0), 0);
  EXPECT_EQ(value("a"), "1");
  deleteProps(props);
  props = nullptr;
  ASSERT_EQ(newPropsFromFile(&props, dir.file("hard.conf").c_str(), 1, 0), 0);
  EXPECT_EQ(value("a"), "1");
}

// On a failed open the object is still handed back, which is why deleteProps runs before the next
// attempt.
TEST_F(PropsTest, MainFileOpenFailures) {
  EXPECT_EQ(newPropsFromFile(&props, dir.file("none.conf").c_str(), 1, 0), -2);
  deleteProps(props);
  props = nullptr;
  EXPECT_EQ(newPropsFromFile(&props, dir.path().c_str(), 1, 0), -5);  // not a regular file
}

TEST_F(PropsTest, ReadFailureEndsTheLoadWithIoError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the file read is root's";
  // A regular file whose first read fails: the start of our own memory is unmapped.
  EXPECT_EQ(newPropsFromFile(&props, "/proc/self/mem", 1, 0), -5);
}

// Entries loaded from a file and entries set, replaced and deleted one by one
// share one index: every name stays found, in any case, through all of it.
TEST_F(PropsTest, EntriesSurviveMixedChanges) {
  // Deletes every third key under an upper-case name and replaces the next third under a
  // lower-case name. That mixes entries set one at a time with entries from the load. Lookups use
  // yet another case. The size is 300 - 100 + 1 = 201. The reload must then bring back all 300
  // original values.
  constexpr int kKeys = 300;
  std::string text;
  for (int i = 0; i < kKeys; ++i) text += "Key" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
  ASSERT_EQ(load(text), 0);
  for (int i = 0; i < kKeys; i += 3) ASSERT_EQ(props->deleteProperty(props, ("KEY" + std::to_string(i)).c_str()), 0);
  for (int i = 1; i < kKeys; i += 3) ASSERT_EQ(props->setProperty(props, ("key" + std::to_string(i)).c_str(), "new"), 0);
  ASSERT_EQ(props->setProperty(props, "added", "a"), 0);
  auto expected = [](int i) { return i % 3 == 0 ? std::string("<none>") : i % 3 == 1 ? "new" : "v" + std::to_string(i); };
  for (int i = 0; i < kKeys; ++i) {
    int st = 0;
    const char* v = props->getPropertyWithDefault(props, ("kEy" + std::to_string(i)).c_str(), "<none>", &st);
    EXPECT_EQ(v, expected(i)) << i;
  }
  EXPECT_EQ(props->size(props), kKeys - kKeys / 3 + 1);
  ASSERT_EQ(props->deleteProperty(props, "ADDED"), 0);
  int st = 0;
  ASSERT_EQ(props->reload(props, dir.file("test.conf").c_str(), &st), 1);
  EXPECT_EQ(props->size(props), kKeys);
  EXPECT_EQ(value("Key0"), "v0");
  EXPECT_EQ(value("Key1"), "v1");
}

// A symbolic link is refused without FILE_ALLOW_SYMLINK, and fd is left at -1. A missing path, a
// directory and a FIFO each keep their own status even when FILE_ALLOW_ALL is passed.
TEST(SecureOpen, StatusTable) {
  TempDir dir;
  std::string file = dir.write("f", "x", 0644);
  std::string sym = dir.file("s");
  ASSERT_EQ(symlink(file.c_str(), sym.c_str()), 0);
  int fd = -1;
  EXPECT_EQ(secureOpenFile(sym.c_str(), 0, &fd), FILE_CHECK_SYMLINK);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(secureOpenFile(sym.c_str(), FILE_ALLOW_SYMLINK, &fd), FILE_CHECK_OK);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(secureOpenFile(dir.file("absent").c_str(), FILE_ALLOW_ALL, &fd), FILE_CHECK_NOT_EXIST);
  EXPECT_EQ(secureOpenFile(dir.path().c_str(), FILE_ALLOW_ALL, &fd), FILE_CHECK_NOT_REGULAR);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  EXPECT_EQ(secureOpenFile(dir.file("fifo").c_str(), FILE_ALLOW_ALL, &fd), FILE_CHECK_NOT_REGULAR);
}

// An access ACL in the kernel's xattr form: version 2, then (tag, permissions, id) entries.
std::string accessAcl(std::initializer_list<std::array<uint32_t, 3>> entries) {
  // Each entry appends two 16-bit fields and a 32-bit id in host byte order, 8 bytes per entry
  // after the 4-byte header.
  std::string acl("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : entries) {
    uint16_t head[2] = {static_cast<uint16_t>(tag), static_cast<uint16_t>(perm)};
    acl.append(reinterpret_cast<const char*>(head), sizeof head);
    acl.append(reinterpret_cast<const char*>(&id), sizeof id);
  }
  return acl;
}

// A file writable by group 5 is refused unless FILE_ALLOW_OTHERS_WRITABLE is passed; the same file
// with group 0 is opened. The test is skipped where the filesystem refuses to set the ACL.
TEST(SecureOpen, WritableByAnyoneButRootIsRefused) {
  TempDir dir;
  std::string file = dir.write("f", "x", 0664);
  int fd = -1;
  ASSERT_EQ(chown(file.c_str(), 0, 5), 0);
  EXPECT_EQ(secureOpenFile(file.c_str(), 0, &fd), FILE_CHECK_GROUP_WRITABLE);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(secureOpenFile(file.c_str(), FILE_ALLOW_OTHERS_WRITABLE, &fd), FILE_CHECK_OK);
  close(fd);
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(secureOpenFile(file.c_str(), 0, &fd), FILE_CHECK_OK);
  close(fd);

  // root:root, but an ACL lets user 1000 write: the group bits show the ACL's mask.
  constexpr uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20, kAny = ~0u;
  std::string acl = accessAcl(
      {{kUserObj, 6, kAny}, {kUser, 6, 1000}, {kGroupObj, 4, kAny}, {kMask, 6, kAny}, {kOther, 4, kAny}});
  if (setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access ACLs here: " << strerror(errno);
  EXPECT_EQ(secureOpenFile(file.c_str(), 0, &fd), FILE_CHECK_GROUP_WRITABLE);
  EXPECT_EQ(fd, -1);
}

// ---------------------------------------------------------------- trace file

TEST_F(PropsTest, TraceFileRecords) {
  // "%d" in the pattern becomes the process id, which is how tracePath is built.
  std::string pattern = dir.path() + "/trace.%d";
  cpropertiesSetTraceFilePattern(pattern.c_str());
  std::string tracePath = dir.path() + "/trace." + std::to_string(getpid());
  std::string conf = dir.write("t.conf", "l = file:" + dir.file("absent") + "\n");

  // Level 6 enables every level up to T_LOCK. Level 3 stops at T_INFO, so the second trace may
  // hold neither LOCK nor TRACE records.
  setenv("QFW_PROPERTIES2_DEBUG", "6", 1);
  ASSERT_EQ(newPropsFromFile(&props, conf.c_str(), 1, 0), 0);
  props->getValueList(props, "l", nullptr, nullptr);
  deleteProps(props);
  props = nullptr;
  std::string full = vx::testing::readFile(tracePath);
  unlink(tracePath.c_str());

  setenv("QFW_PROPERTIES2_DEBUG", "3", 1);
  ASSERT_EQ(newPropsFromFile(&props, conf.c_str(), 1, 0), 0);
  std::string infoOnly = vx::testing::readFile(tracePath);
  unsetenv("QFW_PROPERTIES2_DEBUG");
  cpropertiesSetTraceFilePattern(nullptr);

  // Each record is "LEVEL", padded to eight columns, then " : ", the function name, the source
  // line in upper-case hex in parentheses, " : " and the text.
  EXPECT_TRUE(std::regex_search(full, std::regex("(^|\n)INFO    : \\w+ \\([0-9A-F]+\\) : loadFromStream is OK\n")))
      << full;
  EXPECT_TRUE(std::regex_search(full, std::regex("(^|\n)LOCK    : \\w+ \\([0-9A-F]+\\) : Take the lock\n")));
  EXPECT_NE(full.find("ERROR   : "), std::string::npos);
  EXPECT_NE(full.find("Config file does not exist: " + dir.file("absent") + "\n"), std::string::npos);
  EXPECT_NE(full.find("Error to open kset file: "), std::string::npos);
  EXPECT_NE(infoOnly.find("loadFromStream is OK"), std::string::npos);
  EXPECT_EQ(infoOnly.find("LOCK"), std::string::npos);
  EXPECT_EQ(infoOnly.find("TRACE"), std::string::npos);
}

// A symbolic link already sits at the trace path. The load still succeeds, the link's target keeps
// its text, and the refusal is reported on stderr.
TEST_F(PropsTest, TraceFileIsNeverAppendedThroughALink) {
  std::string pattern = dir.path() + "/trace.%d";
  cpropertiesSetTraceFilePattern(pattern.c_str());
  std::string victim = dir.write("victim", "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), (dir.path() + "/trace." + std::to_string(getpid())).c_str()), 0);
  std::string conf = dir.write("t.conf", "a = 1\n");
  setenv("QFW_PROPERTIES2_DEBUG", "6", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(newPropsFromFile(&props, conf.c_str(), 1, 0), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("QFW_PROPERTIES2_DEBUG");
  cpropertiesSetTraceFilePattern(nullptr);
  EXPECT_EQ(vx::testing::readFile(victim), "precious\n");
  EXPECT_NE(err.find("is a symbolic link: no trace is written."), std::string::npos) << err;
}

}  // namespace
