// Wrapped commands whose programs change under the tool: a package upgrade
// renames a new program over the wrapper, a run is killed half-way, a close
// fails after the tracking line was written. Each row plays a sequence of
// such events and runs, then checks that the host ends as intended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "host_state.h"

using namespace vx::e2e;
namespace st = vx::e2e::state;

namespace {

const std::string kTool = "/usr/sbin/vxcontrol";
const std::string kBin = "/opt/vxdr/bin";
const std::string kTracking = "/etc/quorvanevx/audited.lst";
const std::string kSuspend = "/etc/quorvanevx/audited.spd";
const char* const kCommands[] = {"id", "whoami", "users"};

using Params = std::vector<std::string>;

std::string at(const std::string& name) { return kBin + "/" + name; }

// The steps of a row: a run of the tool, or one of these events.
const std::string kUpgrade = "upgrade";        // {kUpgrade, name}: a new program renamed over the command
const std::string kKilled = "killed";          // {kKilled, signal, name}: -e -c killed as it links the wrapper
const std::string kFailedClose = "failclose";  // {kFailedClose, name}: -e -c whose tracking append fails to close

struct Sequence {
  const char* name = "";
  std::vector<Params> steps = {};        // runs name commands of the fixture by name
  std::set<std::string> wrapped = {};    // at the end: each wraps the command's current program
  std::set<std::string> replaced = {};   // at the end: tracked, a new program in place, the old one aside
  std::set<std::string> suspended = {};  // at the end: listed in the suspend file
};

const Sequence kSequences[] = {
    {.name = "UpgradeThenDisableOfAnotherCommand",
     .steps = {{"-e", "-c", "users"}, {"-e", "-c", "id"}, {kUpgrade, "users"}, {"-d", "-c", "id"}},
     .replaced = {"users"}},
    {.name = "UpgradeThenDisableOfAnotherThenEnableSuspendResume",
     .steps = {{"-e", "-c", "users"},
               {"-e", "-c", "id"},
               {kUpgrade, "users"},
               {"-d", "-c", "id"},
               {"-e", "-c", "users"},
               {"-s"},
               {"-r"}},
     .wrapped = {"users"}},
    {.name = "UpgradeThenDisable", .steps = {{"-e", "-c", "id"}, {kUpgrade, "id"}, {"-d", "-c", "id"}}},
    {.name = "UpgradeThenDisableThenEnable",
     .steps = {{"-e", "-c", "id"}, {kUpgrade, "id"}, {"-d", "-c", "id"}, {"-e", "-c", "id"}},
     .wrapped = {"id"}},
    {.name = "UpgradeThenDisableOfAnUnrelatedCommand",
     .steps = {{"-e", "-c", "whoami"}, {kUpgrade, "whoami"}, {"-d", "-c", "id"}},
     .replaced = {"whoami"}},
    {.name = "UpgradeThenDisableAllThenEnable",
     .steps = {{"-e", "-c", "whoami"}, {kUpgrade, "whoami"}, {"-d", "-a"}, {"-e", "-c", "whoami"}},
     .wrapped = {"whoami"}},
    {.name = "UpgradeOfACommandWrappedWhileSuspendedThenResume",
     .steps = {{"-e", "-c", "whoami"}, {"-s"}, {"-e", "-c", "id"}, {kUpgrade, "id"}, {"-r"}},
     .wrapped = {"id", "whoami"}},
    {.name = "UpgradeThenSuspendAndResume",
     .steps = {{"-e", "-c", "id"}, {"-e", "-c", "whoami"}, {kUpgrade, "id"}, {"-s"}, {"-r"}},
     .wrapped = {"id", "whoami"}},
    {.name = "UpgradeThenSuspend",
     .steps = {{"-e", "-c", "id"}, {"-e", "-c", "whoami"}, {kUpgrade, "id"}, {"-s"}},
     .suspended = {"id", "whoami"}},
    {.name = "KilledWrapThenDisable", .steps = {{kKilled, "KILL", "id"}, {"-d", "-c", "id"}}},
    {.name = "KilledWrapThenDisableAll", .steps = {{kKilled, "KILL", "id"}, {"-d", "-a"}}},
    {.name = "KilledWrapThenSuspend", .steps = {{kKilled, "KILL", "id"}, {"-s"}}, .suspended = {"id"}},
    {.name = "KilledWrapThenSuspendAndResume", .steps = {{kKilled, "KILL", "id"}, {"-s"}, {"-r"}}, .wrapped = {"id"}},
    {.name = "KilledWrapThenEnable", .steps = {{kKilled, "KILL", "id"}, {"-e", "-c", "id"}}, .wrapped = {"id"}},
    {.name = "KilledWrapThenUpgradeThenEnable",
     .steps = {{kKilled, "KILL", "id"}, {kUpgrade, "id"}, {"-e", "-c", "id"}},
     .wrapped = {"id"}},
    {.name = "TerminatedWrapThenDisableAll", .steps = {{kKilled, "TERM", "id"}, {"-d", "-a"}}},
    {.name = "TerminatedWrapThenSuspend", .steps = {{kKilled, "TERM", "id"}, {"-s"}}, .suspended = {"id"}},
    {.name = "FailedCloseThenEnable", .steps = {{kFailedClose, "id"}, {"-e", "-c", "id"}}, .wrapped = {"id"}},
};

class CommandDrift : public ::testing::TestWithParam<Sequence> {
 protected:
  void SetUp() override {
    makeDirs("/etc/quorvanevx");
    makeDirs(kBin);
    writeFile("/etc/shells", "/bin/sh\n/bin/bash\n");
    for (const char* name : kCommands) {
      program_[name] = "#!/bin/sh\necho " + std::string(name) + "\n";
      writeFile(at(name), program_[name], 0755);
    }
    ASSERT_EQ(tool({"-q"}).status, 0);  // the fallback shell exists from here on
  }

  static RunResult tool(const Params& args) {
    Params argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // The step's arguments with the fixture's command names made paths.
  static Params withPaths(const Params& args) {
    Params out;
    for (const auto& arg : args) out.push_back(arg[0] == '-' ? arg : at(arg));
    return out;
  }

  // As dpkg installs a new version: written beside, renamed over the command.
  void upgrade(const std::string& name) {
    program_[name] = "#!/bin/sh\necho new " + name + "\n";
    writeFile(at(name) + ".dpkg-new", program_[name], 0755);
    ASSERT_EQ(::rename((at(name) + ".dpkg-new").c_str(), at(name).c_str()), 0);
  }

  // Runs `args` with strace injecting `inject` at the first call that
  // `wanted` picks, found by a traced run of the same step that is undone.
  template <typename Pick>
  static RunResult faulted(const Params& args, Pick wanted, const std::string& inject) {
    st::Scope scope{{"/etc/quorvanevx", kBin}, {}, {}, {}};
    st::Snapshot before = st::take(scope);
    Params traced = st::traceArgs("/tmp/step.trace");
    traced.push_back(kTool);
    traced.insert(traced.end(), args.begin(), args.end());
    EXPECT_EQ(run(traced, st::tracedRunOptions()).status, 0);
    st::restore(scope, before, {});
    std::vector<st::Call> calls = st::parseTrace(readFile("/tmp/step.trace"));
    const st::Call* call = wanted(calls);
    if (!call) {
      ADD_FAILURE() << "no such call in the trace of the step";
      return {};
    }
    Params argv{"strace", "-o", "/dev/null", "-e", "trace=" + call->name, "-e",
                "inject=" + call->name + ":" + inject + ":when=" + std::to_string(call->index), kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, st::tracedRunOptions());
    st::waitForHelpers();
    return r;
  }

  // The rename that puts the wrapper link in place of the command.
  static const st::Call* linkingRename(const std::vector<st::Call>& calls, const std::string& name) {
    for (const auto& c : calls)
      if (c.name.rfind("rename", 0) == 0 && (c.path == name || c.path == at(name))) return &c;
    return nullptr;
  }
  // The close of the tracking file after the line was appended.
  static const st::Call* trackingClose(const std::vector<st::Call>& calls) {
    bool written = false;
    for (const auto& c : calls) {
      if (c.name == "write" && c.path == kTracking) written = true;
      if (written && c.name == "close" && c.line.find(kTracking + ">") != std::string::npos) return &c;
    }
    return nullptr;
  }

  void play(const Params& step) {
    SCOPED_TRACE(step[0] + " " + step.back());
    if (step[0] == kUpgrade) return upgrade(step[1]);
    if (step[0] == kKilled) {
      RunResult r = faulted(withPaths({"-e", "-c", step[2]}),
                            [&](const auto& calls) { return linkingRename(calls, step[2]); }, "signal=" + step[1]);
      EXPECT_NE(r.status, 0) << r.out << r.err;
      return;
    }
    if (step[0] == kFailedClose) {
      RunResult r = faulted(withPaths({"-e", "-c", step[1]}), trackingClose, "error=EIO");
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      return;
    }
    RunResult r = tool(withPaths(step));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  void expectEnd(const Sequence& row) {
    std::set<std::string> tracked;
    for (const char* name : kCommands) {
      SCOPED_TRACE(name);
      std::string command = at(name), aside = command + ".vxaudit";
      if (row.wrapped.count(name)) {
        EXPECT_EQ(readLink(command), "qvxsh");
        EXPECT_EQ(exists(aside) ? readFile(aside) : "", program_[name]);
        tracked.insert(command);
      } else {
        EXPECT_EQ(readLink(command), "");
        EXPECT_EQ(readFile(command), program_[name]);
        EXPECT_EQ(exists(aside), row.replaced.count(name) != 0) << "what is at the moved-aside name";
        if (row.replaced.count(name)) tracked.insert(command);
      }
    }
    // Exactly the wrapped and replaced commands, each once.
    std::multiset<std::string> listed;
    for (const auto& line : exists(kTracking) ? lines(readFile(kTracking)) : std::vector<std::string>{})
      if (!line.empty()) listed.insert(line);
    EXPECT_EQ(listed, std::multiset<std::string>(tracked.begin(), tracked.end()));
    std::set<std::string> suspended;
    for (const auto& name : row.suspended) suspended.insert(at(name));
    std::set<std::string> inSuspendFile;
    for (const auto& line : exists(kSuspend) ? lines(readFile(kSuspend)) : std::vector<std::string>{})
      if (!line.empty()) inSuspendFile.insert(line);
    EXPECT_EQ(inSuspendFile, suspended);
  }

  std::map<std::string, std::string> program_;  // each command's current program
};

TEST_P(CommandDrift, EndsAsIntended) {
  for (const auto& step : GetParam().steps) {
    play(step);
    if (HasFailure()) return;
  }
  expectEnd(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sequences, CommandDrift, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// The events of a disable of a replaced command are those of a done disable.
TEST(CommandDriftEvents, DisableOfAReplacedCommandIsDone) {
  makeDirs("/etc/quorvanevx");
  makeDirs(kBin);
  writeFile(at("id"), "#!/bin/sh\necho id\n", 0755);
  ASSERT_EQ(run({kTool, "-e", "-c", at("id")}).status, 0);
  writeFile(at("id.dpkg-new"), "#!/bin/sh\necho new id\n", 0755);
  ASSERT_EQ(::rename(at("id.dpkg-new").c_str(), at("id").c_str()), 0);
  RunResult r = run({kTool, "-V", "-d", "-c", at("id")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Vexilor stops auditing " + at("id") + "\n");
  EXPECT_FALSE(exists(at("id.vxaudit")));
  std::vector<AuditEvent> events;
  for (const auto& e : waitForAuditEvents(2))
    if (e.category == "Quorvane Commands") events.push_back(e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, 100) << events[1].record;
  EXPECT_EQ(events[1].parameters, Params{at("id")}) << events[1].record;
}

}  // namespace
