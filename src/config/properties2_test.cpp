// Tests of CProperties2: typed lookups with defaults, load messages, value-list
// caching, the main-file security checks and logger reconfiguration on load.
#include "config/properties2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/cproperties.h"
#include "testing/temp_dir.h"

namespace {

using vx::testing::TempDir;

// Each test gets its own temporary folder, whose path prefixes the kset files, and a log sink that
// stores every record's text for logged() to match by exact equality.
class Properties2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    cpropertiesSetKsetPrefix((dir.path() + "/kset.").c_str());
    qfw::setLogSink([this](int, const std::string& text) { records.push_back(text); });
  }
  void TearDown() override {
    qfw::setLogSink(nullptr);
    cpropertiesSetKsetPrefix(nullptr);
    // Once the sink is gone, loading an empty file reconfigures the loggers with no log.*
    // settings, replacing levels that a test's file set.
    CProperties2 reset;
    reset.load(dir.write("reset.conf", ""));
  }
  bool logged(const std::string& text) const {
    for (const auto& r : records)
      if (r == text) return true;
    return false;
  }

  TempDir dir;
  std::vector<std::string> records;
};

TEST_F(Properties2Test, TypedLookups) {
  CProperties2 p;
  p.load(dir.write("a.conf",
                   "Name = value\nempty =\nnum = 42abc\nneg = -7\nnodigits = abc\n"
                   "yes = Yes\non = on\none = 1\ntrue = TRUE\n"));
  ASSERT_TRUE(p.isLoaded());
  EXPECT_EQ(p.ignoredBecause(), "");
  EXPECT_EQ(p.getString("name", "d"), "value");  // names compare case-insensitively
  EXPECT_EQ(p.getString("NAME", "d"), "value");
  EXPECT_EQ(p.getString("empty", "d"), "");
  EXPECT_EQ(p.getString("missing", "d"), "d");
  EXPECT_EQ(p.getInt("empty", 5), 5);
  EXPECT_EQ(p.getInt("missing", 5), 5);
  // "42abc" reads as 42 and "abc" as 0, not the default, since only an empty or missing value
  // gives def.
  EXPECT_EQ(p.getInt("num", 5), 42);
  EXPECT_EQ(p.getInt("neg", 5), -7);
  EXPECT_EQ(p.getInt("nodigits", 5), 0);
  EXPECT_TRUE(p.getBool("yes"));
  EXPECT_TRUE(p.getBool("one"));
  EXPECT_TRUE(p.getBool("true"));
  // "on" is not one of the accepted words.
  EXPECT_FALSE(p.getBool("on"));
  EXPECT_FALSE(p.getBool("missing"));
}

TEST_F(Properties2Test, PropertiesWithPrefix) {
  CProperties2 p;
  p.load(dir.write("a.conf", "log = INFO\nLOG.a = DEBUG\nlog.b = WARN\nlogger.x = 1\nother = 2\n"));
  // "log" lacks the dot and "logger.x" differs at its fourth character, so only LOG.a and log.b
  // match, each under its own spelling.
  auto found = p.getPropertiesWithPrefix("log.");
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"LOG.a", "DEBUG"}, {"log.b", "WARN"}}));
  EXPECT_TRUE(p.getPropertiesWithPrefix("nothing").empty());
}

struct FailureCase {
  const char* name;
  std::function<std::string(TempDir&)> make;
  const char* message;         // what follows "Error in parsing PATH"; nullptr: the security text
  std::string alsoLogged;      // a further record, PATH standing for the path
  std::string ignoredBecause;  // how the object tells why the file is not used
};

// For every absent or refused file, the object reports not loaded, keeps the path, answers with
// defaults and logs the reason; the cases differ only in the file they make.
TEST_F(Properties2Test, LoadFailuresAreLoggedAndGiveDefaults) {
  const std::string kSecurity =
      "it is not owned by root, is writable by others than root, is a symbolic link or has more than one hard link";
  const std::string security =
      "because of security reason.\nPlease make sure config file must be:\n1. Owned by root.\n"
      "2. Not world writable.\n3. Not a symlink.\n4. Hardlink count must be 1.\n";
  std::vector<FailureCase> cases = {
      {"missing", [](TempDir& d) { return d.file("none.conf"); }, " because file does not exist.", "", ""},
      {"others_writable", [](TempDir& d) { return d.write("w.conf", "a = 1\n", 0666); }, nullptr, "", kSecurity},
      {"writable_by_group_5",
       [](TempDir& d) {
         std::string path = d.write("g.conf", "a = 1\n", 0664);
         // Mode 0664 with a non-root group leaves the file writable by others than root, which is
         // enough for the security refusal.
         EXPECT_EQ(chown(path.c_str(), 0, 5), 0);
         return path;
       },
       nullptr, "", kSecurity},
      {"owner_uid_5",
       [](TempDir& d) {
         std::string path = d.write("o.conf", "a = 1\n");
         // Only the owner differs from root here.
         EXPECT_EQ(chown(path.c_str(), 5, 0), 0);
         return path;
       },
       nullptr, "", kSecurity},
      {"directory", [](TempDir& d) { return d.path(); }, ".", "", "it cannot be read"},
      {"expansion_budget",
       [](TempDir& d) {
         // One 1000-byte value referenced 70 times would bring in 70,000 bytes, past the
         // 65,536-byte budget. The status has no case of its own in the failure logger, hence the
         // generic text with its number.
         std::string text = "v = " + std::string(1000, 'x') + "\na = ";
         for (int i = 0; i < 70; ++i) text += "$v";
         return d.write("big.conf", text + "\n");
       },
       ". Parameter value may not be expected. (error=-7)",
       "ERROR util.properties Configuration file PATH is not used: its $NAME references would bring in more than "
       "65536 bytes in all (a long value referenced too often). Every setting takes its default.",
       "its $NAME references would bring in more than 65536 bytes in all"},
  };
  for (auto& c : cases) {
    records.clear();
    std::string path = c.make(dir);
    CProperties2 p;
    p.load(path);
    EXPECT_FALSE(p.isLoaded()) << c.name;
    EXPECT_EQ(p.ignoredBecause(), c.ignoredBecause) << c.name;
    EXPECT_EQ(p.loadedPath(), path) << c.name;
    EXPECT_EQ(p.getString("a", "dflt"), "dflt") << c.name;
    // Even after a failed load, a value-list default is still split into its items.
    EXPECT_EQ(*p.getValueList("a", "x y"), (std::vector<std::string>{"x", "y"})) << c.name;
    std::string expected = "INFO  util.properties Error in parsing " + path + (c.message ? c.message : " " + security);
    EXPECT_TRUE(logged(expected)) << c.name << ": " << (records.empty() ? "" : records[0]);
    if (!c.alsoLogged.empty()) {
      std::string also = c.alsoLogged;
      also.replace(also.find("PATH"), 4, path);
      EXPECT_TRUE(logged(also)) << c.name;
    }
  }
}

// A missing file loaded after a good one leaves no trace of "a", since load() empties the maps
// before parsing.
TEST_F(Properties2Test, FailedLoadDropsEarlierProperties) {
  CProperties2 p;
  p.load(dir.write("a.conf", "a = 1\n"));
  ASSERT_EQ(p.getString("a", "d"), "1");
  p.load(dir.file("none.conf"));
  EXPECT_EQ(p.getString("a", "d"), "d");
}

TEST_F(Properties2Test, ValueListCaching) {
  CProperties2 p;
  p.load(dir.write("a.conf", "l = a, b\nlog.util.properties = DEBUG\n"));
  // log.util.properties = DEBUG in this same file enables the Debug record of the built list.
  auto first = p.getValueList("l", "d");
  EXPECT_EQ(*first, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(logged("DEBUG util.properties Property list l: (a), (b), "));
  // The same name and default give back the very same shared list.
  EXPECT_EQ(p.getValueList("l", "d"), first);
  // Another default forces a rebuild: a new object with equal contents replaces the cached one.
  auto other = p.getValueList("l", "e");
  EXPECT_NE(other, first);
  EXPECT_EQ(*other, *first);
  // A missing name rebuilt with another default gets that default.
  EXPECT_EQ(*p.getValueList("missing", "x"), std::vector<std::string>{"x"});
  EXPECT_EQ(*p.getValueList("missing", "y"), std::vector<std::string>{"y"});
  EXPECT_TRUE(p.getValueList("missing", "")->empty());
  // Lists stay valid after a reload of the instance.
  p.load(dir.write("b.conf", "l = c\n"));
  EXPECT_EQ(*first, (std::vector<std::string>{"a", "b"}));
  // The next lookup reads the newly loaded file.
  EXPECT_EQ(*p.getValueList("l", "d"), std::vector<std::string>{"c"});
}

TEST_F(Properties2Test, RefusedListFileUsesDefault) {
  // Mode 0646 makes the list file writable by others, so reading it through file: is refused and
  // the default is used; the failure is logged with the property name l where a path would be.
  std::string list = dir.write("list", "a b\n", 0646);
  CProperties2 p;
  p.load(dir.write("a.conf", "l = file:" + list + "\n"));
  EXPECT_EQ(*p.getValueList("l", "x"), std::vector<std::string>{"x"});
  EXPECT_TRUE(logged(
      "INFO  util.properties Error in parsing l because of security reason.\nPlease make sure config file must be:\n"
      "1. Owned by root.\n2. Not world writable.\n3. Not a symlink.\n4. Hardlink count must be 1.\n"));
  chmod(list.c_str(), 0644);
  // A fresh object is needed, because p has cached the default-built list for l with default "x"
  // and would return it unchanged.
  CProperties2 q;
  q.load(dir.file("a.conf"));
  EXPECT_EQ(*q.getValueList("l", "x"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Properties2Test, LoadReconfiguresLoggers) {
  CProperties2 p;
  p.load(dir.write("a.conf", "log.util.properties = TRACE\nlog.qvx = debug\nb = 2\na = 1\n"));
  // qvx.vxd takes its effective level from the log.qvx setting.
  EXPECT_EQ(qfw::getLogger("qvx.vxd")->effectiveLevel(), static_cast<int>(qfw::LogLevel::Debug));
  // Every property is logged at TRACE in map order.
  std::vector<std::string> props;
  for (const auto& r : records)
    if (r.rfind("TRACE util.properties property: ", 0) == 0) props.push_back(r.substr(22));
  // The file lists b before a; the dump follows the case-insensitive sort instead.
  EXPECT_EQ(props, (std::vector<std::string>{"property: a=1", "property: b=2", "property: log.qvx=debug",
                                             "property: log.util.properties=TRACE"}));
  // With log.qvx gone, qvx.vxd follows the top-level "log = WARN".
  p.load(dir.write("b.conf", "log = WARN\n"));
  EXPECT_EQ(qfw::getLogger("qvx.vxd")->effectiveLevel(), static_cast<int>(qfw::LogLevel::Warn));
}

// Repeated calls return the same address; only the first one builds the object and loads the main
// file.
TEST_F(Properties2Test, SharedInstanceIsCreatedOnce) {
  CProperties2& a = CProperties2::instance();
  EXPECT_EQ(&a, &CProperties2::instance());
}

}  // namespace
