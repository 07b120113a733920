// Durability: in the system-call order of every mutating flow, each file put
// in place by a rename is synced before it, and its directory after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "e2e.h"
#include "host_state.h"

using namespace vx::e2e;
namespace st = vx::e2e::state;

namespace {

// Runs each mutating tool flow under a system-call tracer and checks the trace for durable
// replacement. Every successful rename, and every link whose source was written in the run, must
// come after a sync of a written source and before a later sync of the target's directory. The
// first test chains the flows so each starts from the state the one before left, then selects
// installations against a directory server. The second applies the same check to the NSS edit
// script, forward and reverted.
const std::string kCmd1 = "/opt/vxbt/bin/cmd1";
const std::string kCmd2 = "/opt/vxbt/bin/cmd2";

std::string canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  // On error the raw path is returned, so a path that cannot be resolved still compares by its
  // text.
  return ec ? path : p.string();
}

std::string dirOf(const std::string& path) { return canonical(std::filesystem::path(path).parent_path().string()); }

// The ways the trace of one run breaks the rule, one line each.
std::vector<std::string> unsyncedReplaces(const std::vector<st::Call>& calls) {
  std::vector<std::string> faults;
  // A file absent from the map was never written in this run, so renaming it needs no prior sync.
  std::map<std::string, bool> dirty;  // written in this run and not synced since
  for (size_t i = 0; i < calls.size(); ++i) {
    const st::Call& c = calls[i];
    bool sync = c.name == "fsync" || c.name == "fdatasync";
    if ((c.name == "write" || c.name == "pwrite64" || c.name == "writev") && !c.path.empty()) dirty[c.path] = true;
    // Only a sync that succeeded clears the dirty mark; a failed one leaves the file counted as
    // unsynced.
    if (sync && !c.path.empty() && c.result == 0) dirty[c.path] = false;
    // A link counts as a replace only when its source was written in this run, since link does not
    // move a file by itself.
    bool replace = c.name == "rename" || c.name == "renameat" || c.name == "renameat2" ||
                   ((c.name == "link" || c.name == "linkat") && dirty.count(c.source));
    if (!replace || c.result != 0) continue;
    if (dirty.count(c.source) && dirty[c.source])
      faults.push_back("not synced before it was renamed: " + c.line);
    std::string dir = dirOf(c.path);
    bool dirSynced = false;
    // The first later fsync or fdatasync on the same canonical directory is enough, wherever it
    // falls. For example, a rename into /a/b passes once any later call syncs /a.
    for (size_t j = i + 1; j < calls.size() && !dirSynced; ++j)
      dirSynced = (calls[j].name == "fsync" || calls[j].name == "fdatasync") && !calls[j].path.empty() &&
                  canonical(calls[j].path) == dir;
    if (!dirSynced) faults.push_back("directory " + dir + " not synced after: " + c.line);
  }
  return faults;
}

void expectDurable(const std::vector<std::string>& args, const std::string& program = "/usr/sbin/vxcontrol") {
  // The trace goes to /tmp/durability.trace, which is parsed after the run.
  std::vector<std::string> argv = st::traceArgs("/tmp/durability.trace");
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv, st::tracedRunOptions());
  st::waitForHelpers();
  // The label leaves out the program when it is the tool itself, so its lines read like "-e -c
  // /opt/vxbt/bin/cmd1 ".
  std::string flow = program == "/usr/sbin/vxcontrol" ? "" : program + " ";
  for (const std::string& a : args) flow += a + " ";
  // ASSERT_EQ returns only from this helper, so a failed flow is reported and the test goes on to
  // the next one.
  ASSERT_EQ(r.status, 0) << flow << r.out << r.err;
  std::vector<st::Call> calls = st::parseTrace(readFile("/tmp/durability.trace"));
  // Counted only for the printed summary; the faults come from unsyncedReplaces.
  size_t renames = std::count_if(calls.begin(), calls.end(), [](const st::Call& c) {
    return c.result == 0 && (c.name == "rename" || c.name == "renameat" || c.name == "renameat2");
  });
  std::vector<std::string> faults = unsyncedReplaces(calls);
  std::printf("DURABILITY %s: renames %zu, unsynced %zu\n", flow.c_str(), renames, faults.size());
  for (const std::string& fault : faults) ADD_FAILURE() << flow << ": " << fault;
}

// Every mutating flow in an order in which each starts from the state the
// one before it left.
TEST(Durability, EveryFlowSyncsWhatItRenames) {
  makeDirs("/etc/quorvanevx");
  makeDirs("/var/quorvanevx");
  writeFile("/etc/quorvanevx/quorvanevx.conf", "shell.real.extension = .vxaudit\n");
  writeFile("/usr/sbin/ksagent", "", 0755);
  makeDirs("/opt/vxbt/bin");
  for (const std::string& cmd : {kCmd1, kCmd2}) writeFile(cmd, readFile("/usr/bin/true"), 0755);
  // The -q run must succeed before any traced flow runs.
  ASSERT_EQ(run({"/usr/sbin/vxcontrol", "-q"}).status, 0);

  // The order matters: the -d -c of cmd1 comes after cmd1 was enabled, -r follows -s, and "-d -a"
  // runs after commands were enabled.
  const std::vector<std::vector<std::string>> flows = {
      {"-e"},          {"-d"},   {"-e", "-c", kCmd1}, {"-e", "-c", kCmd2},      {"-d", "-c", kCmd1},
      {"-e", "-c", kCmd1}, {"-s"}, {"-r"},          {"-d", "-a"},             {"--qvxshContWithoutVxd"},
      {"--qvxshHangWithoutVxd"}};
  for (const auto& flow : flows) expectDurable(flow);

  // The server exists only for the two -i flows that follow.
  Directory directory(sampleInstallations());
  expectDurable({"-i", "Staging"});
  expectDurable({"-i", "Production"});
}

// The edit script the tool runs for the NSS hook replaces /etc/nsswitch.conf by the same rule.
TEST(Durability, TheNssEditScriptSyncsWhatItRenames) {
  const std::string script = "/usr/share/quorvaneks/scripts/vx/autoedit_default_nss.pl";
  writeFile("/etc/nsswitch.conf", "passwd: files\n");
  // The script runs in place of the tool; the revert run must bring nsswitch.conf back to its
  // first content.
  expectDurable({"--lib_name", "quorvanevx"}, script);
  expectDurable({"--lib_name", "quorvanevx", "--do_revert"}, script);
  EXPECT_EQ(readFile("/etc/nsswitch.conf"), "passwd: files\n");
}

}  // namespace
