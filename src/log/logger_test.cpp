// Tests of the logger framework: record text, inheritance, reconfiguration
// and its WARN texts, level filtering, circular buffer, exception trace line.
#include "log/logger.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qfw/exceptions.h"
#include "testing/temp_dir.h"

namespace {

// An in-memory property source. Like the real lookups, getString matches names regardless of case
// and getPropertiesWithPrefix matches prefixes regardless of case. Keys are returned as they were
// given.
class FakeSource : public qfw::LogSettingsSource {
 public:
  FakeSource(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  std::string getString(const std::string& name, const std::string& def) override {
    for (const auto& [k, v] : values_)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return def;
  }
  std::map<std::string, std::string> getPropertiesWithPrefix(const std::string& prefix) override {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : values_)
      if (strncasecmp(k.c_str(), prefix.c_str(), prefix.size()) == 0) out[k] = v;
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
};

struct Record {
  int priority;
  std::string text;
};

// SetUp reconfigures from an empty source, so the defaults apply and keys from earlier tests are
// forgotten, then catches every emitted record. TearDown switches the buffer off, because the
// buffer is process-wide and stays initialised once set up.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reconfigure({});
    qfw::setLogSink([this](int priority, const std::string& text) { records.push_back({priority, text}); });
  }
  void TearDown() override {
    qfw::setLogSink(nullptr);
    qfw::setLogContext("");
    FakeSource reset{{"logger.memory.enabled", "false"}};
    qfw::ReconfigureLevels(reset);
  }
  void reconfigure(std::initializer_list<std::pair<const std::string, std::string>> values) {
    FakeSource source(values);
    qfw::ReconfigureLevels(source);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.text);
    return out;
  }

  std::vector<Record> records;
};

// ---------------------------------------------------------------- record text

struct FormatCase {
  // showMore is written straight into the logger's own settings, bypassing reconfiguration. err is
  // passed to formatRecord as the errno form.
  const char* name;
  const char* logger;
  int showMore;
  qfw::LogLevel level;
  const char* file;
  int line;
  const char* func;
  const char* context;
  int err;  // 0: no errno form
  const char* expected;
};

class FormatTest : public LoggerTest, public ::testing::WithParamInterface<FormatCase> {};

// The caches must be cleared after the direct write, or an effective show-more value cached
// earlier would still be used.
TEST_P(FormatTest, RecordText) {
  const FormatCase& c = GetParam();
  auto logger = qfw::getLogger(c.logger);
  logger->own().showMore = c.showMore;
  qfw::invalidateLoggerCaches();
  qfw::setLogContext(c.context);
  std::string text =
      qfw::formatRecord(*logger, c.level, c.file, c.line, c.func, "hello world", c.err ? &c.err : nullptr);
  EXPECT_EQ(text, c.expected);
}

using L = qfw::LogLevel;
const FormatCase kFormatCases[] = {
    {"plain", "qvx.watchdog", 0, L::Info, "src/a.cpp", 12, "run", "", 0, "INFO  qvx.watchdog hello world"},
    {"client_child_hides_name", "client.sub", 0, L::Warn, nullptr, 0, nullptr, "", 0, "WARN  hello world"},
    {"client_hides_name", "client", 0, L::Debug, nullptr, 0, nullptr, "", 0, "DEBUG hello world"},
    {"clientele_shows_name", "clientele", 0, L::Error, nullptr, 0, nullptr, "", 0, "ERROR clientele hello world"},
    {"long_level_name_cut", "x", 0, L::Disabled, nullptr, 0, nullptr, "", 0, "DISAB x hello world"},
    {"context", "x", 0, L::Info, nullptr, 0, nullptr, "ctx1", 0, "INFO  <ctx1> x hello world"},
    {"file_line_function", "x", 7, L::Info, "/a/b/c.cpp", 12, "run", "", 0, "INFO  x \"c.cpp:12:run()\" hello world"},
    {"file_only", "x", 1, L::Info, "/a/b/c.cpp", 12, "run", "", 0, "INFO  x \"c.cpp\" hello world"},
    {"file_and_line", "x", 3, L::Info, "c.cpp", 12, "run", "", 0, "INFO  x \"c.cpp:12\" hello world"},
    {"line_below_one_hidden", "x", 7, L::Info, "c.cpp", 0, "run", "", 0, "INFO  x \"c.cpp:run()\" hello world"},
    {"function_without_file", "x", 6, L::Info, nullptr, 12, "run", "", 0, "INFO  x \"run()\" hello world"},
    {"line_alone_shows_nothing", "x", 2, L::Info, "c.cpp", 12, "run", "", 0, "INFO  x hello world"},
    {"errno_form", "x", 0, L::Error, nullptr, 0, nullptr, "", ENOENT, "ERROR x hello world: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Records, FormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The 3000-character message is cut at two points: write cuts the message buffer and formatRecord
// cuts the finished record. Both the emitted record and the form with the errno suffix end at 1023
// characters.
TEST_F(LoggerTest, LongRecordIsCut) {
  auto logger = qfw::getLogger("x");
  std::string big(3000, 'm');
  logger->write(qfw::LogLevel::Warn, nullptr, 0, nullptr, "%s", big.c_str());
  int err = EACCES;
  std::string withErr = qfw::formatRecord(*logger, qfw::LogLevel::Warn, nullptr, 0, nullptr, big.c_str(), &err);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text.size(), 1023u);
  EXPECT_EQ(withErr.size(), 1023u);
}

// With nothing configured the root facility is auth, so the priority is LOG_AUTH | LOG_ERR.
TEST_F(LoggerTest, WriteErrnoAppendsSystemText) {
  auto logger = qfw::getLogger("x");
  logger->writeErrno(qfw::LogLevel::Error, EACCES, __FILE__, __LINE__, __func__, "open %s", "f");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "ERROR x open f: Permission denied");
  EXPECT_EQ(records[0].priority, LOG_AUTH | LOG_ERR);
}

// ---------------------------------------------------------------- levels, facilities, inheritance

TEST_F(LoggerTest, LevelsAndFacilitiesInherit) {
  // "qvx.vxd.auditor" gets DEBUG from "log.qvx", local3 from its parent "qvx.vxd", and mask 4
  // (function only) from "qvx". __func__ inside a test body is "TestBody", hence "TestBody()".
  // "cli.vxcontrol" falls back to the root's WARN level and auth facility. The Trace and Info
  // records fall below their levels and are dropped.
  reconfigure({{"log", "WARN"}, {"log.qvx", "debug"}, {"logger.facility.qvx.vxd", "local3"},
               {"logger.showmore.qvx", "4"}});
  auto deep = qfw::getLogger("qvx.vxd.auditor");
  auto other = qfw::getLogger("cli.vxcontrol");
  EXPECT_EQ(deep->effectiveLevel(), static_cast<int>(qfw::LogLevel::Debug));
  EXPECT_EQ(other->effectiveLevel(), static_cast<int>(qfw::LogLevel::Warn));
  QLOG(deep, Debug, "d %d", 1);
  QLOG(deep, Trace, "t");
  QLOG(other, Info, "dropped");
  QLOG(other, Error, "e");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].priority, LOG_LOCAL3 | LOG_DEBUG);
  EXPECT_EQ(records[0].text, "DEBUG qvx.vxd.auditor \"TestBody()\" d 1");
  EXPECT_EQ(records[1].priority, LOG_AUTH | LOG_ERR);
  EXPECT_EQ(records[1].text, "ERROR cli.vxcontrol e");
}

TEST_F(LoggerTest, SeverityPerLevel) {
  // At TRACE every level passes, DISABLED included because 7 >= 0, so all eight records are
  // emitted in order.
  reconfigure({{"log", "TRACE"}});
  auto logger = qfw::getLogger("sev");
  const std::pair<qfw::LogLevel, int> cases[] = {
      {L::Trace, LOG_DEBUG}, {L::Debug, LOG_DEBUG}, {L::Diag, LOG_DEBUG}, {L::Info, LOG_INFO},
      {L::Warn, LOG_WARNING}, {L::Error, LOG_ERR},  {L::Fatal, LOG_EMERG}, {L::Disabled, LOG_EMERG}};
  for (const auto& [level, severity] : cases) logger->write(level, nullptr, 0, nullptr, "m");
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].priority, LOG_AUTH | cases[i].second) << i;
}

TEST_F(LoggerTest, ReconfigurationForgetsRemovedKeys) {
  // The second reconfiguration resets "gone" to inherit and clears the child's cached ERROR, so
  // INFO comes back from the root.
  reconfigure({{"log.gone", "ERROR"}});
  EXPECT_EQ(qfw::getLogger("gone.child")->effectiveLevel(), static_cast<int>(qfw::LogLevel::Error));
  reconfigure({});
  EXPECT_EQ(qfw::getLogger("gone.child")->effectiveLevel(), static_cast<int>(qfw::LogLevel::Info));
}

TEST_F(LoggerTest, FilteredRecordIsNotFormatted) {
  // Debug is below both default thresholds, root INFO and memory INFO, so wants fails and the
  // arguments are never evaluated. Info passes and evaluates the argument once.
  auto logger = qfw::getLogger("cheap");
  int calls = 0;
  auto count = [&calls] { return ++calls; };
  QLOG(logger, Debug, "%d", count());
  EXPECT_EQ(calls, 0);
  QLOG(logger, Info, "%d", count());
  EXPECT_EQ(calls, 1);
}

TEST(LogNames, Parsing) {
  EXPECT_EQ(qfw::parseLogLevel("debug"), 1);
  EXPECT_EQ(qfw::parseLogLevel("Disabled"), 7);
  EXPECT_EQ(qfw::parseLogLevel(""), 3);
  EXPECT_EQ(qfw::parseLogLevel("verbose"), -1);
  EXPECT_EQ(qfw::parseFacility("AuthPriv"), LOG_AUTHPRIV);
  EXPECT_EQ(qfw::parseFacility("local7"), LOG_LOCAL7);
  EXPECT_EQ(qfw::parseFacility("kern"), LOG_KERN);
  EXPECT_EQ(qfw::parseFacility("local8"), -1);
  EXPECT_EQ(qfw::getLogger("diag.qvx.x")->displayName(), "qvx.x");
  EXPECT_EQ(qfw::getLogger("qvx.diag")->displayName(), "qvx.diag");
}

// ---------------------------------------------------------------- illegal configuration values

struct IllegalCase {
  // Each case must produce exactly one WARN record from the framework logger at LOG_AUTH |
  // LOG_WARNING. The value "DISABLED" for "logger.memory.log" warns only in memoryLevelOf, which
  // returns INFO, so badGlobal never fires for it.
  const char* key;
  const char* value;
  const char* warning;
};

class IllegalValueTest : public LoggerTest, public ::testing::WithParamInterface<IllegalCase> {};

TEST_P(IllegalValueTest, LogsWarning) {
  const IllegalCase& c = GetParam();
  reconfigure({{c.key, c.value}});
  ASSERT_EQ(records.size(), 1u) << c.key;
  EXPECT_EQ(records[0].priority, LOG_AUTH | LOG_WARNING);
  EXPECT_EQ(records[0].text, std::string("WARN  com.quorvane.logger ") + c.warning);
}

const IllegalCase kIllegalCases[] = {
    {"log", "verbose", "Illegal value for property 'log': 'verbose'. Using 'INFO'."},
    {"log.qvx", "verbose", "Illegal log level. Property: 'log.qvx', value: 'verbose'"},
    {"log.", "DEBUG", "Illegal log name: 'log.'"},
    {"logger.memory.log", "verbose", "Illegal value for property 'logger.memory.log': 'verbose'. Using 'INFO'."},
    {"logger.memory.log", "DISABLED", "Circular buffer log level cannot be NONE. Using 'INFO'."},
    {"logger.memory.log.qvx", "disabled", "Circular buffer log level cannot be NONE. Using 'INFO'."},
    {"logger.memory.log.", "DEBUG", "Illegal log.memory name: 'logger.memory.log.'"},
    {"logger.facility", "nope", "Illegal value facility name: 'nope' for 'logger.facility'. Using 'auth'."},
    {"logger.facility.", "auth", "Illegal facility name: 'logger.facility.'"},
    {"logger.facility.qvx", "nope", "Illegal log facility. Property: 'logger.facility.qvx', value: 'nope'"},
    {"logger.showmore.", "1", "Illegal log name: 'logger.showmore.'"},
};

INSTANTIATE_TEST_SUITE_P(Keys, IllegalValueTest, ::testing::ValuesIn(kIllegalCases));

TEST_F(LoggerTest, IllegalValuesFallBack) {
  // Each refused root value ends as the family default. The show-more value "x" is stored as 0
  // without a warning, and a DISABLED memory level becomes INFO.
  reconfigure({{"log", "verbose"}, {"logger.facility", "nope"}, {"logger.showmore", "x"},
               {"logger.memory.log", "DISABLED"}});
  auto root = qfw::getLogger("");
  EXPECT_EQ(root->effectiveLevel(), static_cast<int>(qfw::LogLevel::Info));
  EXPECT_EQ(root->effectiveFacility(), LOG_AUTH);
  EXPECT_EQ(root->effectiveShowMore(), 0);
  EXPECT_EQ(root->effectiveMemoryLevel(), static_cast<int>(qfw::LogLevel::Info));
}

TEST_F(LoggerTest, OtherDestinationIsReported) {
  // The reconfiguration runs before the skip test. The record's priority is bare LOG_ERR because
  // setUpSyslog passes it to deliver without a facility.
  reconfigure({{"logger.destination", "/var/log/elsewhere"}});
  if (geteuid() != 0) GTEST_SKIP() << "reported only for root";
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].priority, LOG_ERR);
  EXPECT_EQ(records[0].text.rfind("Could not open /var/log/elsewhere: ", 0), 0u) << records[0].text;
}

// ---------------------------------------------------------------- circular buffer

TEST_F(LoggerTest, CircularBuffer) {
  // A bufsize of 1 KiB is raised to the 10240-byte minimum. The memory level TRACE on "mem" lets
  // the Debug record of "mem.sub" into the ring, while the syslog level INFO keeps it out of
  // records.
  reconfigure({{"logger.memory.enabled", "yes"}, {"logger.memory.bufsize", "1"}, {"logger.memory.log.mem", "TRACE"}});
  ASSERT_TRUE(qfw::circularBufferEnabled());
  EXPECT_EQ(qfw::circularBufferCapacity(), 10240u);

  auto logger = qfw::getLogger("mem.sub");
  QLOG(logger, Debug, "only in memory %d", 1);
  EXPECT_TRUE(records.empty());  // below the level: not sent to syslog
  std::string ring = qfw::circularBufferContents();
  std::regex line("_cbuf \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4} \\S+ \\S+\\[\\d+\\]: "
                  "DEBUG mem.sub only in memory 1\n_cbuf_END__\n");
  EXPECT_TRUE(std::regex_search(ring, line)) << ring.substr(0, 200);

  // Fill past the end: the ring wraps, padding its tail with spaces, and one end marker remains.
  std::string filler(300, 'f');
  // Sixty records of more than 300 characters each overflow 10240 bytes, so the ring wraps. Each
  // new record overwrites the previous marker except its newline, leaving one whole marker. The
  // tail is padded with spaces.
  for (int i = 0; i < 60; ++i) QLOG(logger, Debug, "%d %s", i, filler.c_str());
  ring = qfw::circularBufferContents();
  ASSERT_EQ(ring.size(), 10240u);
  size_t marker = ring.find("_cbuf_END__\n");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(ring.find("_cbuf_END__\n", marker + 1), std::string::npos);
  EXPECT_NE(ring.find("59 fff"), std::string::npos);
  EXPECT_EQ(ring.find("only in memory"), std::string::npos);  // overwritten
  EXPECT_EQ(ring.back(), ' ');

  // A second configuration neither resizes nor clears the ring; switching off stops recording.
  reconfigure({{"logger.memory.enabled", "1"}, {"logger.memory.bufsize", "64"}});
  EXPECT_EQ(qfw::circularBufferCapacity(), 10240u);
  reconfigure({{"logger.memory.enabled", "no"}, {"logger.memory.log", "TRACE"}});
  EXPECT_FALSE(qfw::circularBufferEnabled());
  QLOG(logger, Debug, "not kept");
  EXPECT_EQ(qfw::circularBufferContents().find("not kept"), std::string::npos);
}

// ---------------------------------------------------------------- log file

TEST_F(LoggerTest, LogFileRecordsCarryPrefix) {
  // Clearing the sink lets deliver reach the file. The host part of the regex excludes dots
  // because the host name is cut at its first dot.
  qfw::setLogSink(nullptr);
  vx::testing::TempDir dir;
  std::string path = dir.file("log");
  ASSERT_TRUE(qfw::openLogFile(path));
  QLOG(qfw::getLogger("file.test"), Warn, "to the file");
  qfw::closeLogFile();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(std::regex_match(text.str(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4} [^ .]+ "
                                                      "\\S+\\[\\d+\\]: WARN  file.test to the file\n")))
      << text.str();
}

// ---------------------------------------------------------------- exception trace line

TEST_F(LoggerTest, ExceptionsLeaveDebugLine) {
  // Setting "util.except" to DEBUG lets the trace hook emit. The test expects a line only for the
  // first and third throws. After the reset to defaults, "util.except" inherits INFO, so the throw
  // at the end adds nothing.
  reconfigure({{"log.util.except", "DEBUG"}});
  int line = 0;
  try {
    line = __LINE__ + 1;
    QFW_THROW_ERRNO(qfw::SystemException, 3, "OS call failed");
  } catch (const qfw::SystemException& e) {
    EXPECT_EQ(e.code(), 3);
  }
  try {
    throw qfw::EndOfFileException(__FILE__, __LINE__, "eof", "EndOfFileException", 0);
  } catch (const qfw::Base_Exception&) {
  }
  try {
    throw qfw::EndOfFileException(__FILE__, 77, "eof", "qfw::EndOfFileException", 0);
  } catch (const qfw::Base_Exception&) {
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, std::string("DEBUG util.except qfw::SystemException OS call failed: ") + strerror(3) +
                                 " (reference " + __FILE__ + ":" + std::to_string(line) + " rc: 3)");
  EXPECT_EQ(records[1].text,
            std::string("DEBUG util.except qfw::EndOfFileException eof (reference ") + __FILE__ + ":77 rc: 0)");
  reconfigure({});
  try {
    QFW_THROW(qfw::IOException, -1, "quiet");
  } catch (const qfw::IOException&) {
  }
  EXPECT_EQ(records.size(), 2u);
}

}  // namespace
