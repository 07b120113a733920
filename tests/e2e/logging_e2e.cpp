// Logging as it arrives at the sandbox's /dev/log: identity and pid, level
// names, facilities, show-more forms, inheritance, configuration warnings, and
// a refused configuration file that leaves the defaults, the openlog switch
// per program, and reloads of the shared configuration.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "config/properties2.h"
#include "e2e.h"
#include "log/logger.h"
#include "qfw/exceptions.h"

using namespace vx::e2e;

namespace {

// Loads the main configuration file, written with the given text and mode.
void loadMainConfig(const std::string& text, mode_t mode = 0644) {
  makeDirs("/etc/quorvanevx");
  // Removing the file first makes writeFile create it afresh, owned by root with exactly this
  // mode. Loading refuses files that fail its ownership or mode checks.
  removeAll(kMainConfigPath);  // a fresh file: root-owned, with this mode
  writeFile(kMainConfigPath, text, mode);
  CProperties2 config;
  // Loading also applies the log settings to the loggers, which the scenarios rely on right after
  // this call.
  config.load(kMainConfigPath);
}

// The record carrying text, after the last marker of this scenario arrived.
std::string recordWith(const std::string& text) {
  // A missing record fails the expectation and yields "", so later checks fail without throwing.
  auto record = waitForSyslog(text);
  EXPECT_TRUE(record) << "no record with: " << text;
  return record.value_or("");
}

int priorityOf(const std::string& record) {
  std::smatch m;
  // For example, "<159>" gives 159, which is LOG_LOCAL3 (19 << 3 = 152) | LOG_DEBUG (7). The
  // result is -1 when there is no prefix.
  return std::regex_search(record, m, std::regex("^<(\\d+)>")) ? std::stoi(m[1]) : -1;
}

// The text after "<identity>[<pid>]: ".
std::string bodyOf(const std::string& record) {
  size_t colon = record.find("]: ");
  // For example, "vx_logging_e2e[77]: INFO  x" gives "INFO  x". The result is "" when the
  // separator is absent.
  return colon == std::string::npos ? "" : record.substr(colon + 3);
}

bool anyRecordHas(const std::string& text) {
  // Every record received so far is scanned, so absence checks see all of them.
  for (const auto& r : syslogRecords())
    if (r.find(text) != std::string::npos) return true;
  return false;
}

TEST(Logging, RecordsCarryLevelFacilityAndShowMore) {
  // The root level is INFO. qvx is set to debug, which qvx.vxd.auditor inherits. qvx.vxd logs to
  // local3; the others use auth. Show-more 6 adds the function name, and 7 adds
  // file:line:function.
  loadMainConfig(
      "log = INFO\n"
      "log.qvx = debug\n"
      "logger.facility.qvx.vxd = local3\n"
      "logger.showmore.qvx.vxd = 6\n"
      "logger.showmore.cli = 7\n");
  auto auditor = qfw::getLogger("qvx.vxd.auditor");
  auto watchdog = qfw::getLogger("qvx.watchdog");
  auto front = qfw::getLogger("cli.vxcontrol");
  auto client = qfw::getLogger("client.session");

  QLOG(auditor, Debug, "inherited debug %d", 1);
  QLOG(auditor, Trace, "trace stays out");
  QLOG(watchdog, Warn, "watchdog warning");
  // cli.vxcontrol inherits INFO from the root, so Debug is filtered out.
  QLOG(front, Debug, "debug stays out");
  front->write(qfw::LogLevel::Info, "/src/cli/main.cpp", 42, "main2", "front info");
  QLOG(client, Error, "client error");
  // errno 2 is appended as ": " plus its strerror text.
  front->writeErrno(qfw::LogLevel::Error, 2, nullptr, 0, nullptr, "open failed");
  QLOG(front, Info, "end of scenario");
  // Waiting for the last record first ensures the earlier ones have arrived before they are looked
  // up or proven absent.
  recordWith("end of scenario");

  std::string debug = recordWith("inherited debug 1");
  EXPECT_EQ(priorityOf(debug), LOG_LOCAL3 | LOG_DEBUG);
  EXPECT_TRUE(std::regex_search(debug, std::regex("vx_logging_e2e\\[\\d+\\]: "))) << debug;
  EXPECT_EQ(bodyOf(debug), "DEBUG qvx.vxd.auditor \"TestBody()\" inherited debug 1");

  std::string warning = recordWith("watchdog warning");
  EXPECT_EQ(priorityOf(warning), LOG_AUTH | LOG_WARNING);
  // Level names are padded to five characters ("WARN ", "INFO ").
  EXPECT_EQ(bodyOf(warning), "WARN  qvx.watchdog watchdog warning");

  std::string info = recordWith("front info");
  EXPECT_EQ(priorityOf(info), LOG_AUTH | LOG_INFO);
  EXPECT_EQ(bodyOf(info), "INFO  cli.vxcontrol \"main.cpp:42:main2()\" front info");

  std::string error = recordWith("client error");
  EXPECT_EQ(priorityOf(error), LOG_AUTH | LOG_ERR);
  // client.session has no show-more setting, and its body carries no logger name.
  EXPECT_EQ(bodyOf(error), "ERROR client error");

  EXPECT_EQ(bodyOf(recordWith("open failed")), "ERROR cli.vxcontrol open failed: No such file or directory");
  EXPECT_FALSE(anyRecordHas("trace stays out"));
  EXPECT_FALSE(anyRecordHas("debug stays out"));
}

TEST(Logging, IllegalValuesAreReportedAtWarn) {
  // Each illegal value falls back (levels to INFO, facilities to auth) and is reported once at
  // WARN by com.quorvane.logger.
  loadMainConfig(
      "log = verbose\n"
      "log.qvx = verbose\n"
      "logger.memory.log = DISABLED\n"
      "logger.memory.enabled = true\n"
      "logger.memory.bufsize = 1\n"
      "logger.facility = nowhere\n"
      "logger.facility.qvx = nowhere\n");
  const char* warnings[] = {
      "Illegal value for property 'log': 'verbose'. Using 'INFO'.",
      "Illegal log level. Property: 'log.qvx', value: 'verbose'",
      "Circular buffer log level cannot be NONE. Using 'INFO'.",
      "Illegal value facility name: 'nowhere' for 'logger.facility'. Using 'auth'.",
      "Illegal log facility. Property: 'logger.facility.qvx', value: 'nowhere'",
  };
  for (const char* w : warnings) {
    std::string record = recordWith(w);
    EXPECT_EQ(priorityOf(record), LOG_AUTH | LOG_WARNING) << record;
    EXPECT_EQ(bodyOf(record), std::string("WARN  com.quorvane.logger ") + w);
  }
  // The buffer size of 1 is not used; the capacity stays 10240.
  EXPECT_EQ(qfw::circularBufferCapacity(), 10240u);
  EXPECT_TRUE(qfw::circularBufferEnabled());
  // INFO is used for the refused values: a DEBUG record goes nowhere, INFO is kept.
  auto logger = qfw::getLogger("qvx.vxd");
  QLOG(logger, Debug, "debug is not kept");
  QLOG(logger, Info, "info is kept");
  recordWith("info is kept");
  std::string ring = qfw::circularBufferContents();
  // The ring holds formatted records, with an end marker after the newest.
  EXPECT_NE(ring.find("INFO  qvx.vxd info is kept\n_cbuf_END__\n"), std::string::npos);
  EXPECT_EQ(ring.find("debug is not kept"), std::string::npos);
  EXPECT_FALSE(anyRecordHas("debug is not kept"));
}

// Three cases are refused: writable by others, owned by uid 5, and writable by group 5. In each,
// load reports nothing loaded, getString returns the default, and Debug stays off despite log =
// DEBUG.
TEST(Logging, RefusedConfigurationFileLeavesDefaults) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    // group defaults to 0, so the first two cases keep root's group.
    gid_t group = 0;
  } cases[] = {{"writable_by_others", 0666, 0}, {"owned_by_uid_5", 0644, 5}, {"writable_by_group_5", 0664, 0, 5}};
  for (const auto& c : cases) {
    makeDirs("/etc/quorvanevx");
    removeAll(kMainConfigPath);
    writeFile(kMainConfigPath, "log = DEBUG\nvxd.socket = elsewhere\n", c.mode);
    ASSERT_EQ(chown(kMainConfigPath, c.owner, c.group), 0);
    CProperties2 config;
    config.load(kMainConfigPath);
    EXPECT_FALSE(config.isLoaded()) << c.name;
    EXPECT_EQ(config.getString("vxd.socket", "audit"), "audit") << c.name;
    EXPECT_FALSE(qfw::getLogger("cli.vxcontrol")->isEnabled(qfw::LogLevel::Debug)) << c.name;
  }
  // The refusal is logged at INFO with the four conditions a file must meet.
  std::string record = recordWith("because of security reason.");
  EXPECT_EQ(priorityOf(record), LOG_AUTH | LOG_INFO);
  EXPECT_EQ(bodyOf(record),
            "INFO  util.properties Error in parsing /etc/quorvanevx/quorvanevx.conf because of security reason. "
            "Please make sure config file must be: 1. Owned by root. 2. Not world writable. 3. Not a symlink. "
            "4. Hardlink count must be 1.");
}

TEST(Logging, ExceptionsLeaveTraceLineAtDebug) {
  // With log.util.except at DEBUG, each throw leaves a record with the exception type, text,
  // strerror of the code and the throw's file:line.
  loadMainConfig("log.util.except = DEBUG\n");
  int line = 0;
  try {
    // The next line holds the macro, so this is the line the record's reference must name.
    line = __LINE__ + 1;
    QFW_THROW_ERRNO(qfw::SystemException, 3, "OS call failed");
  } catch (const qfw::SystemException&) {
  }
  std::string record = recordWith("qfw::SystemException OS call failed");
  EXPECT_EQ(priorityOf(record), LOG_AUTH | LOG_DEBUG);
  EXPECT_EQ(bodyOf(record), std::string("DEBUG util.except qfw::SystemException OS call failed: ") + strerror(3) +
                                " (reference " + __FILE__ + ":" + std::to_string(line) + " rc: 3)");
}

// logger.openlog.<program> set to a false value leaves syslog without the
// tool's identity and process id; any other value keeps them.
TEST(Logging, OpenlogKeyPerProgram) {
  // An empty setting keeps the identity, "no" for vxcontrol drops it, and "no" for another program
  // leaves it.
  struct Case {
    const char* setting;
    bool identity;
  } cases[] = {{"", true}, {"logger.openlog.vxcontrol = no\n", false}, {"logger.openlog.other = no\n", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    makeDirs("/etc/quorvanevx");
    removeAll(kMainConfigPath);
    writeFile(kMainConfigPath, std::string("log = DEBUG\n") + c.setting, 0644);
    // A distinct command per case makes recordWith find this run's record, not an earlier one.
    std::string command = "/usr/bin/vxnone" + std::to_string(++n);
    // The exit status is not checked; only the log record matters.
    run({"/usr/sbin/vxcontrol", "-e", "-c", command});
    std::string record = recordWith("Enabling auditing of " + command);
    EXPECT_EQ(std::regex_search(record, std::regex("vxcontrol\\[\\d+\\]: ")), c.identity) << record;
  }
}

// The shared configuration is read once; reload=true and reload() read the
// main file again, and a reload that fails leaves only defaults.
TEST(Logging, SharedConfigurationReloads) {
  makeDirs("/etc/quorvanevx");
  // Removing the file before each write keeps it root-owned with mode 0644, so each load accepts
  // it.
  auto rewrite = [](const std::string& text) {
    removeAll(kMainConfigPath);
    writeFile(kMainConfigPath, text, 0644);
  };
  rewrite("k = 1\n");
  CProperties2& shared = CProperties2::instance();
  EXPECT_EQ(shared.getString("k", "none"), "1");
  rewrite("k = 2\n");
  // instance() keeps the first load, so the rewritten value is not seen yet.
  EXPECT_EQ(CProperties2::instance().getString("k", "none"), "1");
  EXPECT_EQ(CProperties2::instance(false, true).getString("k", "none"), "2");
  rewrite("k = 3\n");
  // Reloading through the reference taken first shows the same shared object is refreshed.
  EXPECT_TRUE(shared.reload());
  EXPECT_EQ(shared.getString("k", "none"), "3");
  removeAll(kMainConfigPath);
  // With the file gone the reload fails, and lookups fall back to their defaults.
  EXPECT_FALSE(shared.reload());
  EXPECT_EQ(shared.getString("k", "none"), "none");
}

}  // namespace
