// Commands that a package owns, wrapped on a host with the real package
// manager: its upgrades, reinstalls and removal keep or end the wrap as the
// administrator asked, and a kill at any step of a wrap or an unwrap leaves
// a runnable command whose diversion the next run puts right. The package
// database changes stay in the sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "host_state.h"

using namespace vx::e2e;
namespace st = vx::e2e::state;

namespace {

const std::string kTool = "/usr/sbin/vxcontrol";
const std::string kCommand = "/usr/bin/vxpkgtest";
const std::string kAside = kCommand + ".vxaudit";
const std::string kOurDiversion = "local diversion of " + kCommand + " to " + kAside;

RunResult tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// A package holding the command, a script that prints its version.
std::string buildPackage(const std::string& version) {
  std::string root = "/tmp/vxpkgtest-" + version;
  makeDirs(root + "/DEBIAN");
  makeDirs(root + "/usr/bin");
  writeFile(root + "/DEBIAN/control", "Package: vxpkgtest\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                          "Description: a command wrapped in the tests\n");
  writeFile(root + kCommand, "#!/bin/sh\necho \"vxpkgtest " + version + "\"\n", 0755);
  std::string deb = root + ".deb";
  RunResult r = run({"dpkg-deb", "--root-owner-group", "--build", root, deb});
  EXPECT_EQ(r.status, 0) << r.err;
  return deb;
}

void install(const std::string& deb) {
  RunResult r = run({"dpkg", "-i", deb});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

bool diverted() {
  for (const std::string& line : lines(run({"dpkg-divert", "--list"}).out))
    if (line.find(kCommand) != std::string::npos) {
      EXPECT_EQ(line, kOurDiversion);
      return true;
    }
  return false;
}
bool wrapped() { return readLink(kCommand) == "qvxsh" && exists(kAside); }
std::string output() { return run({kCommand}).out; }

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs("/etc/quorvanevx");
    v10_ = buildPackage("1.0");
    v11_ = buildPackage("1.1");
    install(v10_);
  }
  void enable() {
    RunResult r = tool({"-e", "-c", kCommand});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wrapped());
    ASSERT_TRUE(diverted());
  }
  std::string v10_, v11_;
};

// While the new version is unpacked, something runs the command as fast as
// it can: at every moment the path is the wrapper and the command runs.
TEST_F(Packages, AnUpgradeWritesTheNewVersionBehindTheWrapper) {
  enable();
  writeFile("/tmp/watch.sh",
            "n=0\n"
            "while [ ! -e /tmp/stop ]; do\n"
            "  t=$(readlink " + kCommand + ")\n"
            "  [ \"$t\" = qvxsh ] || echo \"link: '$t'\" >> /tmp/bad\n"
            "  out=$(" + kCommand + ") || echo \"failed: $out\" >> /tmp/bad\n"
            "  case \"$out\" in 'vxpkgtest 1.0'|'vxpkgtest 1.1') ;; *) echo \"printed: $out\" >> /tmp/bad ;; esac\n"
            "  n=$((n+1))\n"
            "done\n"
            "echo $n > /tmp/count\n");
  Background watch = start({"sh", "/tmp/watch.sh"});
  install(v11_);
  writeFile("/tmp/stop", "");
  EXPECT_EQ(watch.stop(0, std::chrono::seconds(30)), 0);
  EXPECT_FALSE(exists("/tmp/bad")) << readFile("/tmp/bad");
  EXPECT_GT(std::stoi(readFile("/tmp/count")), 0);

  EXPECT_TRUE(wrapped());
  EXPECT_EQ(readFile(kAside), "#!/bin/sh\necho \"vxpkgtest 1.1\"\n");
  EXPECT_EQ(output(), "vxpkgtest 1.1\n");
  EXPECT_EQ(tool({"-c", kCommand}).out, "Vexilor has enabled auditing of " + kCommand + "\n");

  install(v11_);  // a reinstall
  EXPECT_TRUE(wrapped());
  EXPECT_TRUE(diverted());
  EXPECT_EQ(output(), "vxpkgtest 1.1\n");

  RunResult off = tool({"-d", "-c", kCommand});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(diverted());
  EXPECT_EQ(readLink(kCommand), "");
  EXPECT_FALSE(exists(kAside));
  install(v10_);  // from now on the package writes the command itself
  EXPECT_EQ(readFile(kCommand), "#!/bin/sh\necho \"vxpkgtest 1.0\"\n");
  EXPECT_FALSE(exists(kAside));
}

TEST_F(Packages, SuspendResumeAndDisableAllRemoveAndRestoreTheDiversion) {
  enable();
  EXPECT_EQ(tool({"-s"}).status, 0);
  EXPECT_FALSE(diverted());
  EXPECT_EQ(tool({"-r"}).status, 0);
  EXPECT_TRUE(wrapped());
  EXPECT_TRUE(diverted());
  EXPECT_EQ(tool({"-d", "-a"}).status, 0);
  EXPECT_FALSE(diverted());
  EXPECT_EQ(output(), "vxpkgtest 1.0\n");
}

// The removal takes the program behind the wrapper; unwrapping the command
// then removes the wrapper and the diversion.
TEST_F(Packages, ARemovedPackageLeavesAWrapperThatUnwrappingRemoves) {
  enable();
  RunResult removal = run({"dpkg", "-r", "vxpkgtest"});
  ASSERT_EQ(removal.status, 0) << removal.err;
  EXPECT_EQ(readLink(kCommand), "qvxsh");
  EXPECT_FALSE(exists(kAside));
  EXPECT_TRUE(diverted());
  RunResult off = tool({"-d", "-c", kCommand});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(exists(kCommand));
  EXPECT_FALSE(diverted());
  EXPECT_EQ(st::trackedCommands(), std::set<std::string>{});
}

TEST_F(Packages, AFileNoPackageOwnsWrapsAsBefore) {
  makeDirs("/usr/local/bin");
  writeFile("/usr/local/bin/vxplain", "#!/bin/sh\necho plain\n", 0755);
  std::string before = run({"dpkg-divert", "--list"}).out;
  ASSERT_EQ(tool({"-e", "-c", "/usr/local/bin/vxplain"}).status, 0);
  EXPECT_EQ(readLink("/usr/local/bin/vxplain"), "qvxsh");
  EXPECT_EQ(run({"dpkg-divert", "--list"}).out, before);
}

// The file-changing calls of one run of the tool, or of the package
// manager's diversion program during it (through a stand-in at its path that
// runs the real one under strace).
std::vector<st::Call> changingCalls(const std::string& trace) {
  std::vector<st::Call> out;
  for (const st::Call& c : st::parseTrace(readFile(trace)))
    if (st::changesFiles(c)) out.push_back(c);
  return out;
}

void traceDivertProgram() {
  ASSERT_EQ(run({"mv", "/usr/bin/dpkg-divert", "/usr/bin/dpkg-divert.traced"}).status, 0);
  std::vector<std::string> traced = st::traceArgs("/tmp/divert.trace");
  std::string traceArgs;
  for (const std::string& arg : traced) traceArgs += "'" + arg + "' ";
  // A change (add or remove) is traced, or killed as the two lines of /tmp/inject say.
  writeFile("/usr/bin/dpkg-divert",
            "#!/bin/sh\n"
            "case \" $* \" in *' --list '*) exec /usr/bin/dpkg-divert.traced \"$@\" ;; esac\n"
            "if [ -e /tmp/inject ]; then\n"
            "  { read -r t; read -r i; } < /tmp/inject\n"
            "  exec strace -o /dev/null -e \"$t\" -e \"$i\" /usr/bin/dpkg-divert.traced \"$@\"\n"
            "fi\n"
            "exec " + traceArgs + "/usr/bin/dpkg-divert.traced \"$@\"\n",
            0755);
}

struct KillFlow {
  std::vector<std::string> args;
  bool wrappedAfter;
};

// Kills the flow at `inject` (in the tool, or in the diversion program when
// `inChild`), checks that the command runs, runs the flow again and checks
// that the files and the diversion agree. "" when all held.
std::string killTrial(const KillFlow& flow, const st::Call& call, bool inChild) {
  std::string inject = "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.index);
  std::string where = std::string(inChild ? "dpkg-divert " : "") + call.name + "#" + std::to_string(call.index);
  if (inChild) {
    writeFile("/tmp/inject", "trace=" + call.name + "\n" + inject + "\n");
    (void)tool(flow.args);  // what it left matters, not how it ended
    removeAll("/tmp/inject");
  } else {
    std::vector<std::string> argv{"strace", "-o", "/dev/null", "-e", "trace=" + call.name, "-e", inject, kTool};
    argv.insert(argv.end(), flow.args.begin(), flow.args.end());
    (void)run(argv, st::tracedRunOptions());
  }
  if (!statPath(kCommand)) return where + ": the command is missing";
  if (output() != "vxpkgtest 1.0\n") return where + ": the command printed '" + output() + "'";
  RunResult again = tool(flow.args);
  if (again.status != 0) return where + ": the rerun failed: " + again.err;
  if (wrapped() != flow.wrappedAfter || diverted() != flow.wrappedAfter)
    return where + ": after the rerun wrapped " + std::to_string(wrapped()) + ", diverted " +
           std::to_string(diverted());
  if (output() != "vxpkgtest 1.0\n") return where + ": after the rerun the command printed '" + output() + "'";
  return "";
}

void killBattery(const KillFlow& flow, const std::vector<std::string>& back) {
  std::vector<std::string> argv = st::traceArgs("/tmp/tool.trace");
  argv.push_back(kTool);
  argv.insert(argv.end(), flow.args.begin(), flow.args.end());
  removeAll("/tmp/divert.trace");
  ASSERT_EQ(run(argv, st::tracedRunOptions()).status, 0);
  std::vector<st::Call> own = changingCalls("/tmp/tool.trace");
  std::vector<st::Call> child = changingCalls("/tmp/divert.trace");
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(child.empty());
  ASSERT_EQ(tool(back).status, 0);
  std::printf("KILLS %s: %zu calls of the tool, %zu of the diversion program\n", flow.args[0].c_str(), own.size(),
              child.size());
  for (bool inChild : {false, true})
    for (const st::Call& call : inChild ? child : own) {
      std::string lost = killTrial(flow, call, inChild);
      if (!lost.empty()) ADD_FAILURE() << lost;
      ASSERT_EQ(tool(back).status, 0) << "putting the command back after " << call.name;
    }
}

TEST_F(Packages, KillAtEveryStepOfAWrap) {
  traceDivertProgram();
  killBattery({{"-e", "-c", kCommand}, true}, {"-d", "-c", kCommand});
}

TEST_F(Packages, KillAtEveryStepOfAnUnwrap) {
  traceDivertProgram();
  ASSERT_EQ(tool({"-e", "-c", kCommand}).status, 0);
  killBattery({{"-d", "-c", kCommand}, false}, {"-e", "-c", kCommand});
}

// Drift as it happens on a host with the package manager, each row in a
// fresh package state: exactly the findings --verify reports, then
// --repair, after which --verify finds nothing and a second repair has
// nothing to do.
struct DriftRow {
  const char* name;
  std::string drift;                  // shell script run after the command is wrapped
  std::vector<std::string> findings;  // --verify's lines, in order
  std::string after;                  // what the command path is once repaired: "wrapper" or "gone"
};

// The rename that puts the wrapper link in place, as the n-th renameat of
// the tool's own process (dpkg's helpers are not traced), once the first
// run has placed the fallback shell.
std::string linkRenameIndex() {
  RunResult traced = shell(kTool + " -e -c " + kCommand + " && " + kTool + " -d -c " + kCommand + " && env ASAN_OPTIONS=detect_leaks=0 strace -o /tmp/renames -e trace=renameat,renameat2 " + kTool + " -e -c " + kCommand +
                           " && grep '^renameat' /tmp/renames | grep -n '\"vxpkgtest\")' | cut -d: -f1 && " + kTool + " -d -c " +
                           kCommand + " >/dev/null");
  EXPECT_EQ(traced.status, 0) << traced.err;
  return lines(traced.out).empty() ? "0" : lines(traced.out)[0];
}

TEST_F(Packages, EachDriftIsFoundAndRepaired) {
  const std::string nth = linkRenameIndex();
  const std::string newProgram = "printf '#!/bin/sh\\necho by hand\\n' >/tmp/new && chmod 755 /tmp/new && mv /tmp/new ";
  const DriftRow rows[] = {
      {"dpkg -i of a newer version", "dpkg -i " + v11_, {}, "wrapper"},
      {"a reinstall", "dpkg -i " + v10_, {}, "wrapper"},
      {"dpkg -r of the package",
       "dpkg -r vxpkgtest",
       {"wrapper-without-program " + kCommand + ": remove the wrapper and drop the command from the tracking file"},
       "gone"},
      {"the wrapper replaced by hand",
       newProgram + kCommand,
       {"tracked-not-wrapped " + kCommand + ": wrap the command's program again"},
       "wrapper"},
      {"the diversion removed by hand",
       "dpkg-divert --local --no-rename --remove " + kCommand,
       {"diversion-missing " + kCommand + ": register the diversion"},
       "wrapper"},
      {"a wrap killed at the rename of its link",
       kTool + " -d -c " + kCommand + " && env ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=renameat,renameat2 -e inject=renameat:signal=KILL:when=" +
           nth + " " + kTool + " -e -c " + kCommand + " || true",
       {"tracked-not-wrapped " + kCommand + ": wrap the command's program again",
        "side-file " + kCommand + ".vxnew: remove the side file"},
       "wrapper"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shell(kTool + " -d -a >/dev/null 2>&1; dpkg -P vxpkgtest >/dev/null 2>&1; dpkg-divert --local --no-rename "
                  "--remove " + kCommand + " >/dev/null 2>&1; rm -f " + kCommand + "*");
    install(v10_);
    enable();
    // A state report on the host, still for two seconds, keeps what it read:
    // the drift that follows must be found through those answers all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_EQ(tool({"-q", "--json"}).status, 0);
    EXPECT_NE(readFile("/var/cache/vxcontrol/package-owners").find("vxpkgtest " + kCommand + "\n"), std::string::npos);
    EXPECT_NE(readFile("/var/cache/vxcontrol/command-folders").find(" w vxpkgtest\n"),
              std::string::npos);
    RunResult drifted = shell("set -e; " + row.drift);
    ASSERT_EQ(drifted.status, 0) << drifted.out << drifted.err;

    RunResult found = tool({"--verify"});
    EXPECT_EQ(lines(found.out), row.findings.empty() ? std::vector<std::string>{"The host matches what vxcontrol recorded."}
                                                      : row.findings);
    EXPECT_EQ(found.status, row.findings.empty() ? 0 : 1) << found.err;

    RunResult repaired = tool({"--repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    std::vector<std::string> said;
    for (const auto& finding : row.findings) said.push_back("Repaired: " + finding);
    said.push_back("The host matches what vxcontrol recorded.");
    EXPECT_EQ(lines(repaired.out), said);

    EXPECT_EQ(tool({"--verify"}).status, 0);
    EXPECT_EQ(tool({"--repair"}).out, "The host matches what vxcontrol recorded.\n");
    if (row.after == "wrapper") {
      EXPECT_TRUE(wrapped());
      EXPECT_TRUE(diverted());
      EXPECT_EQ(run({kCommand}).status, 0);
    } else {
      EXPECT_FALSE(exists(kCommand));
      EXPECT_FALSE(diverted());
    }
  }
}

}  // namespace
