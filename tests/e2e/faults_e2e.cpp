// Kill and fault battery: every file-changing system call of each mutating
// flow is, in turn, hit by SIGKILL, by SIGTERM and by injected errors (strace);
// what is left on disk and the next normal run are then checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "e2e.h"
#include "host_state.h"

using namespace vx::e2e;
namespace st = vx::e2e::state;

namespace {

const std::string kTool = "/usr/sbin/vxcontrol";
const std::string kFixture = "/opt/vxbt";
const std::string kCmd1 = "/opt/vxbt/bin/cmd1";
const std::string kCmd2 = "/opt/vxbt/bin/cmd2";

// The sanitizer build runs every program several times slower: there the
// battery tries every third call, which still reaches every flow's error paths.
constexpr size_t kStride = kSanitizedBuild ? 3 : 1;

RunResult tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  st::waitForHelpers();
  return r;
}

void prepareHost() {
  makeDirs("/etc/quorvanevx");
  makeDirs("/var/quorvanevx");
  writeFile("/etc/quorvanevx/quorvanevx.conf", "shell.real.extension = .vxaudit\n");
  writeFile("/usr/sbin/ksagent", "", 0755);
  makeDirs(kFixture + "/bin");
  for (const std::string& cmd : {kCmd1, kCmd2}) writeFile(cmd, readFile("/usr/bin/true"), 0755);
  ASSERT_EQ(tool({"-q"}).status, 0);  // the fallback shell and its copies exist from here on
}

// What must hold on the host at any moment: no command gone, a wrapped
// command complete, every listed login shell present.
std::vector<std::string> brokenInvariants(bool tracking) {
  std::vector<std::string> out;
  std::set<std::string> wrapped;
  for (const std::string& cmd : {kCmd1, kCmd2}) {
    if (!statPath(cmd)) out.push_back(cmd + " is missing");
    if (readLink(cmd).empty()) continue;
    wrapped.insert(cmd);
    if (!exists(cmd + ".vxaudit")) out.push_back(cmd + " is a link without its moved-aside program");
  }
  if (exists("/etc/shells"))
    for (const std::string& line : lines(readFile("/etc/shells")))
      if (!line.empty() && line[0] == '/' && !statPath(line)) out.push_back("/etc/shells lists missing " + line);
  if (tracking && st::trackedCommands() != wrapped) {
    std::string listed;
    for (const std::string& c : st::trackedCommands()) listed += " " + c;
    out.push_back("tracking file lists {" + listed + " } but " + std::to_string(wrapped.size()) + " are wrapped");
  }
  return out;
}

struct Flow {
  std::string name;
  std::vector<std::string> args;
  std::function<void()> prepare;  // brings the host from the common start to the flow's start
};

struct Figures {
  int tried = 0, survived = 0;
  std::vector<std::string> lost;
};

class Battery {
 public:
  Battery(Flow flow) : flow_(std::move(flow)), scope_(st::toolScope(kFixture)) {}

  void setUp() {
    prepareHost();
    flow_.prepare();
    before_ = st::take(scope_);
    beforeNames_ = st::watchedNames(scope_);
    RunResult r = tool(flow_.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    after_ = st::take(scope_);
    afterNames_ = st::watchedNames(scope_);
    tool(flow_.args);  // a second run may settle differently (order of lines) or refuse
    again_ = st::take(scope_);
    st::restore(scope_, before_, beforeNames_);
    ASSERT_TRUE(st::differences(before_, st::take(scope_), true).empty());

    std::vector<std::string> argv = st::traceArgs("/tmp/enumerate.trace");
    argv.push_back(kTool);
    argv.insert(argv.end(), flow_.args.begin(), flow_.args.end());
    ASSERT_EQ(run(argv, st::tracedRunOptions()).status, 0);
    st::waitForHelpers();
    calls_ = st::parseTrace(readFile("/tmp/enumerate.trace"));
    ASSERT_FALSE(calls_.empty());
  }

  // The file-changing calls, with the writes of one long copy sampled
  // (first, second and last write of a run of writes to one descriptor).
  std::vector<st::Call> changingCalls() const {
    std::vector<st::Call> out;
    std::vector<st::Call> all;
    for (const st::Call& c : calls_)
      if (st::changesFiles(c)) all.push_back(c);
    for (size_t i = 0; i < all.size(); ++i) {
      const st::Call& c = all[i];
      bool write = c.name == "write";
      bool runStart = !write || i == 0 || all[i - 1].name != "write" || all[i - 1].fd != c.fd;
      bool second = write && i >= 1 && all[i - 1].name == "write" && all[i - 1].fd == c.fd &&
                    (i < 2 || all[i - 2].name != "write" || all[i - 2].fd != c.fd);
      bool runEnd = !write || i + 1 == all.size() || all[i + 1].name != "write" || all[i + 1].fd != c.fd;
      if (runStart || second || runEnd) out.push_back(c);
    }
    return out;
  }

  std::vector<st::Call> readingCalls() const {
    std::vector<st::Call> out;
    for (const st::Call& c : calls_)
      if (st::readsData(c)) out.push_back(c);
    return out;
  }

  // One trial: the flow with `inject` applied, then the checks, then the
  // next normal run and its checks. Returns "" when the host survived.
  std::string trial(const st::Call& call, const std::string& inject, bool killed) {
    st::restore(scope_, before_, beforeNames_);
    std::vector<std::string> argv{"strace", "-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                                  "inject=" + call.name + ":" + inject + ":when=" + std::to_string(call.index), kTool};
    argv.insert(argv.end(), flow_.args.begin(), flow_.args.end());
    RunResult faulted = run(argv, st::tracedRunOptions());
    st::waitForHelpers();
    if (!st::lockFree()) return "the lock is still held";
    st::Snapshot now = st::take(scope_);
    std::set<std::string> paths;
    for (const auto& [p, e] : before_) paths.insert(p);
    for (const auto& [p, e] : after_) paths.insert(p);
    for (const std::string& p : paths) {
      auto n = now.find(p), b = before_.find(p), a = after_.find(p);
      bool asBefore = n == now.end() ? b == before_.end() : b != before_.end() && b->second == n->second;
      bool asAfter = n == now.end() ? a == after_.end() : a != after_.end() && a->second == n->second;
      if (!asBefore && !asAfter && !partialList(p, now, n == now.end()))
        return p + " is neither old nor new: " + st::describe(now, p) + " (old " + st::describe(before_, p) +
               ", new " + st::describe(after_, p) + ")";
    }
    for (const std::string& broken : brokenInvariants(false)) return "after the fault: " + broken;
    if (!killed && faulted.status == 0) {
      // Side files may stay until the next run; everything else is done.
      st::Snapshot settled;
      for (const auto& [p, e] : now)
        if (paths.count(p)) settled.emplace(p, e);
      if (!onlyTwinsMissing(settled) && !st::differences(after_, settled).empty())
        return "reported success but " + st::differences(after_, settled).front();
    }
    if (faulted.status == 0 && killed) return "a killed run exited 0";

    RunResult next = tool(flow_.args);
    st::Snapshot recovered = st::take(scope_);
    if (next.status == 0) {
      // The order of /etc/shells depends on the list a run started from, that
      // of the tracking file on the suspend file a resume started from.
      std::vector<std::string> diff = st::differences(listsSorted(after_), listsSorted(recovered), true);
      if (!diff.empty() && !st::differences(again_, recovered, true).empty())
        return "the next run exited 0 but " + diff.front();
    } else if (next.out.empty() && next.err.empty()) {
      return "the next run failed (" + std::to_string(next.status) + ") without saying why";
    }
    // A refusing next run (say "already suspended") may leave stale entries
    // for the run it asks for; a succeeding one leaves the tracking exact.
    for (const std::string& broken : brokenInvariants(next.status == 0)) return "after the next run: " + broken;
    for (const std::string& name : st::watchedNames(scope_))
      if (!beforeNames_.count(name) && !afterNames_.count(name)) return "side file left: " + name;
    for (const auto& [p, e] : recovered)
      if (!before_.count(p) && !after_.count(p)) return "side file left: " + p;
    return "";
  }

  static st::Snapshot listsSorted(st::Snapshot snap) {
    for (const char* list : {"/etc/shells", "/etc/quorvanevx/audited.lst"}) {
      auto it = snap.find(list);
      if (it == snap.end()) continue;
      std::vector<std::string> sorted = lines(it->second.data);
      std::sort(sorted.begin(), sorted.end());
      it->second.data.clear();
      for (const std::string& line : sorted)
        if (!line.empty()) it->second.data += line + "\n";
    }
    return snap;
  }

  // A twin shell that could not be linked is left out, and not listed, by
  // design: that shell's sessions go unaudited while the rest is enabled.
  bool onlyTwinsMissing(const st::Snapshot& now) const {
    const std::string twins = "/usr/bin/qvxx/";
    std::set<std::string> missing;
    for (const auto& [p, e] : after_)
      if (p.rfind(twins, 0) == 0 && !now.count(p)) missing.insert(p.substr(twins.size()));
    if (missing.empty()) return false;
    st::Snapshot expected = after_;
    for (const std::string& name : missing) expected.erase(twins + name);
    std::string shells;
    for (const std::string& line : lines(after_.at("/etc/shells").data)) {
      size_t slash = line.rfind('/');
      bool twin = line.find("/qvxx/") != std::string::npos && missing.count(line.substr(slash + 1));
      if (!line.empty() && !twin) shells += line + "\n";
    }
    expected["/etc/shells"].data = shells;
    return st::differences(expected, now).empty();
  }

  // A flow that changes several commands or shells one by one rewrites its
  // list files once per step: a complete list of lines taken from the old
  // and new contents is such a step, not damage.
  bool partialList(const std::string& path, const st::Snapshot& now, bool absent) const {
    static const std::set<std::string> lists = {"/etc/shells", "/etc/quorvanevx/audited.lst",
                                                "/etc/quorvanevx/audited.spd"};
    if (!lists.count(path) || absent) return false;
    const std::string& text = now.at(path).data;
    if (text.empty() || text.back() != '\n') return false;
    std::set<std::string> known;
    for (const st::Snapshot* snap : {&before_, &after_})
      if (snap->count(path))
        for (const std::string& line : lines(snap->at(path).data)) known.insert(line);
    for (const std::string& line : lines(text))
      if (!line.empty() && !known.count(line)) return false;
    return true;
  }

  Figures sweep(const std::vector<st::Call>& calls, const std::vector<std::string>& injects, bool killed) {
    Figures f;
    for (size_t i = 0; i < calls.size(); i += kStride)
      for (const std::string& inject : injects) {
        const st::Call& c = calls[i];
        ++f.tried;
        std::string lost = trial(c, inject, killed);
        if (lost.empty())
          ++f.survived;
        else
          f.lost.push_back(inject + " at " + c.name + "#" + std::to_string(c.index) + " [" + c.line + "]: " + lost);
      }
    return f;
  }

  // The error table: which errors each kind of call is given.
  Figures errors() {
    Figures total;
    auto add = [&](const Figures& f) {
      total.tried += f.tried;
      total.survived += f.survived;
      total.lost.insert(total.lost.end(), f.lost.begin(), f.lost.end());
    };
    std::map<std::string, std::vector<std::string>> table = {
        {"write", {"error=ENOSPC", "error=EIO"}},        {"pwrite64", {"error=ENOSPC", "error=EIO"}},
        {"writev", {"error=ENOSPC", "error=EIO"}},       {"openat", {"error=EACCES", "error=EROFS", "error=ENOSPC"}},
        {"open", {"error=EACCES", "error=EROFS", "error=ENOSPC"}},
        {"rename", {"error=EACCES", "error=EROFS"}},     {"renameat2", {"error=EACCES", "error=EROFS"}},
        {"renameat", {"error=EACCES", "error=EROFS"}},   {"link", {"error=EROFS"}},
        {"linkat", {"error=EROFS"}},                     {"symlink", {"error=EROFS"}},
        {"symlinkat", {"error=EROFS"}},                  {"unlink", {"error=EROFS"}},
        {"unlinkat", {"error=EROFS"}},                   {"fsync", {"error=EIO"}},
        {"fdatasync", {"error=EIO"}}};
    std::vector<st::Call> points = changingCalls();
    for (size_t i = 0; i < points.size(); i += kStride) {
      auto it = table.find(points[i].name);
      if (it != table.end()) add(sweep({points[i]}, it->second, false));
    }
    add(sweep(readingCalls(), {"error=EIO"}, false));
    return total;
  }

  void runAll() {
    std::vector<st::Call> points = changingCalls();
    Figures kill = sweep(points, {"signal=KILL"}, true);
    Figures term = sweep(points, {"signal=TERM"}, true);
    Figures err = errors();
    report("SIGKILL", kill);
    report("SIGTERM", term);
    report("errors", err);
  }

 private:
  void report(const std::string& kind, const Figures& f) {
    // One line per battery for docs/reliability.md, then every loss.
    std::printf("BATTERY %s %s: tried %d survived %d lost %zu\n", flow_.name.c_str(), kind.c_str(), f.tried,
                f.survived, f.lost.size());
    for (const std::string& l : f.lost) ADD_FAILURE() << flow_.name << " " << kind << ": " << l;
  }

  Flow flow_;
  st::Scope scope_;
  st::Snapshot before_, after_, again_;  // again_: the flow run twice
  std::set<std::string> beforeNames_, afterNames_;
  std::vector<st::Call> calls_;
};

void wrapBoth() {
  ASSERT_EQ(tool({"-e", "-c", kCmd1}).status, 0);
  ASSERT_EQ(tool({"-e", "-c", kCmd2}).status, 0);
}

void runBattery(Flow flow) {
  Battery b(std::move(flow));
  b.setUp();
  if (::testing::Test::HasFatalFailure()) return;
  b.runAll();
}

TEST(FaultBattery, EnableSessions) {
  runBattery({"-e", {"-e"}, [] {}});
}

TEST(FaultBattery, DisableSessions) {
  runBattery({"-d", {"-d"}, [] { ASSERT_EQ(tool({"-e"}).status, 0); }});
}

TEST(FaultBattery, EnableCommand) {
  runBattery({"-e -c", {"-e", "-c", kCmd1}, [] { ASSERT_EQ(tool({"-e", "-c", kCmd2}).status, 0); }});
}

TEST(FaultBattery, DisableCommand) {
  runBattery({"-d -c", {"-d", "-c", kCmd1}, wrapBoth});
}

TEST(FaultBattery, Suspend) {
  runBattery({"-s", {"-s"}, wrapBoth});
}

TEST(FaultBattery, Resume) {
  runBattery({"-r", {"-r"}, [] {
                wrapBoth();
                ASSERT_EQ(tool({"-s"}).status, 0);
              }});
}

TEST(FaultBattery, DisableAllCommands) {
  runBattery({"-d -a", {"-d", "-a"}, wrapBoth});
}

// What a wrap killed at any of its file-changing calls leaves is the
// tool's and is found by the flows that undo wraps: disable-all and suspend
// each end with every command back in place, nothing moved aside, nothing
// tracked, and a suspend lists every command it must resume.
TEST(FaultBattery, KilledWrapIsFoundByTheUndoingFlows) {
  st::Scope scope = st::toolScope(kFixture);
  prepareHost();
  wrapBoth();
  ASSERT_EQ(tool({"-d", "-c", kCmd1}).status, 0);
  st::Snapshot before = st::take(scope);
  std::set<std::string> names = st::watchedNames(scope);
  std::vector<std::string> traced = st::traceArgs("/tmp/enable.trace");
  for (const std::string& arg : {kTool, std::string("-e"), std::string("-c"), kCmd1}) traced.push_back(arg);
  ASSERT_EQ(run(traced, st::tracedRunOptions()).status, 0);
  st::waitForHelpers();
  std::vector<st::Call> calls;
  for (const st::Call& c : st::parseTrace(readFile("/tmp/enable.trace")))
    if (st::changesFiles(c)) calls.push_back(c);
  ASSERT_FALSE(calls.empty());
  for (const std::vector<std::string>& undo : {std::vector<std::string>{"-d", "-a"}, std::vector<std::string>{"-s"}})
    for (size_t i = 0; i < calls.size(); i += kStride)
      for (const char* signal : {"KILL", "TERM"}) {
        const st::Call& c = calls[i];
        SCOPED_TRACE(undo[0] + undo.back() + " after SIG" + signal + " at " + c.name + "#" +
                     std::to_string(c.index) + " [" + c.line + "]");
        st::restore(scope, before, names);
        run({"strace", "-o", "/dev/null", "-e", "trace=" + c.name, "-e",
             "inject=" + c.name + ":signal=" + signal + ":when=" + std::to_string(c.index), kTool, "-e", "-c", kCmd1},
            st::tracedRunOptions());
        st::waitForHelpers();
        bool begun = !readLink(kCmd1).empty() || exists(kCmd1 + ".vxaudit");
        RunResult r = tool(undo);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& cmd : {kCmd1, kCmd2}) {
          EXPECT_EQ(readLink(cmd), "") << cmd << " is still wrapped";
          EXPECT_FALSE(exists(cmd + ".vxaudit")) << cmd << " has a program aside";
        }
        EXPECT_TRUE(st::trackedCommands().empty());
        if (undo[0] == "-s") {
          std::set<std::string> expected{kCmd2};
          if (begun) expected.insert(kCmd1);
          std::set<std::string> listed;
          for (const std::string& line : lines(readFile("/etc/quorvanevx/audited.spd")))
            if (!line.empty()) listed.insert(line);
          EXPECT_EQ(listed, expected);
        }
        if (::testing::Test::HasFailure()) return;
      }
}

TEST(FaultBattery, ContinueWithoutDaemon) {
  runBattery({"--qvxshContWithoutVxd", {"--qvxshContWithoutVxd"}, [] {}});
}

TEST(FaultBattery, HangWithoutDaemon) {
  runBattery({"--qvxshHangWithoutVxd", {"--qvxshHangWithoutVxd"},
              [] { ASSERT_EQ(tool({"--qvxshContWithoutVxd"}).status, 0); }});
}

TEST(FaultBattery, BindInstallation) {
  Directory directory(sampleInstallations());
  runBattery({"-i", {"-i", "Production"}, [] { ASSERT_EQ(tool({"-i", "Staging"}).status, 0); }});
}

}  // namespace
