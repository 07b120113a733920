// Local diversions of packaged commands through the package manager's own
// programs, run as helpers (argv only, fixed environment, working folder /);
// the questions are answered from its database files where they can be read.
// The diversions never move files (--no-rename): the wrap and unwrap steps
// move them, keeping the command path present at every moment.
#include "host/diversion.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "host/owners_cache.h"
#include "host/package_db.h"
#include "host/script_runner.h"
#include "host/wrap_state.h"
#include "log/logger.h"
#include "qfw/io.h"
#include "qfw/path.h"

namespace vx::host {

namespace {

// The top folders that a merged /usr links to their /usr counterparts.
const char* const kMergedFolders[] = {"/bin/", "/sbin/", "/lib/", "/lib64/"};
constexpr std::string_view kLocalDiversionOf = "local diversion of ";

std::string extension() { return wrapState.realCommandExtension; }

// A path the package manager may be given: absolute, on one line.
bool askable(const std::string& path) { return !path.empty() && path[0] == '/' && path.find('\n') == std::string::npos; }

bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(qfw::dirName(a).c_str(), &sa) == 0 && ::stat(qfw::dirName(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The same file named through the other side of a linked top folder, or "".
std::string aliasOf(const std::string& path) {
  for (const char* top : kMergedFolders) {
    std::string other;
    if (path.rfind(std::string("/usr") + top, 0) == 0) other = path.substr(4);
    else if (path.rfind(top, 0) == 0) other = "/usr" + path;
    if (!other.empty()) return sameFolder(path, other) ? other : std::string();
  }
  return {};
}

// The names the package database may list a command by: itself, then its alias.
std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names{path};
  if (std::string alias = aliasOf(path); !alias.empty()) names.push_back(alias);
  return names;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A program's messages on one line, for a log record or an error text.
std::string oneLine(const std::string& output) {
  std::string text;
  for (const std::string& line : linesOf(output))
    if (!line.empty()) text += (text.empty() ? "" : " ") + line;
  return text.empty() ? "no reason given" : text;
}

// Besides the fixed environment, the package manager's programs are told that
// the caller holds the front-end lock when it does (an apt hook): without
// that they would wait for the lock their caller holds.
HelperResult runTool(const std::string& program, const std::vector<std::string>& args, bool withErrors) {
  std::vector<std::string> environment;
  if (const char* locked = std::getenv("DPKG_FRONTEND_LOCKED")) environment.push_back(std::string("DPKG_FRONTEND_LOCKED=") + locked);
  return RunHelper(program, args, environment, withErrors);
}

bool present(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// The paths among `asked` that lines "<package>[, <package>...]: <path>"
// name, each with its first package; the lines about diversions ("diversion
// by <package> from: <path>", "local diversion to: <path>") name no owner.
std::map<std::string, std::string> ownedIn(const std::string& output, const std::set<std::string>& asked) {
  std::map<std::string, std::string> owned;
  for (const std::string& line : linesOf(output)) {
    if (line.rfind("diversion by ", 0) == 0 || line.rfind("local diversion ", 0) == 0) continue;
    size_t colon = line.find(": ");
    if (colon == std::string::npos || !asked.count(line.substr(colon + 2))) continue;
    owned.emplace(line.substr(colon + 2), line.substr(0, std::min(colon, line.find(", "))));
  }
  return owned;
}

// The owners of `asked` as dpkg-query --search tells them; false when it cannot.
bool askOwners(const std::set<std::string>& asked, const RunContext& run, std::map<std::string, std::string>& owned) {
  std::vector<std::string> args{"--search", "--"};
  args.insert(args.end(), asked.begin(), asked.end());
  HelperResult result = runTool(run.packageTools.query, args, false);
  // Status 1: some path is owned by no package.
  if (!result.succeeded() && !(result.status >= 0 && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1))
    return false;
  owned = ownedIn(result.output, asked);
  return true;
}

// The owners of `asked` from the file lists, else from dpkg-query; false when neither tells.
bool findOwners(const std::set<std::string>& asked, const RunContext& run, std::map<std::string, std::string>& owned) {
  std::map<std::string, std::vector<std::string>> listed;
  if (FindListedOwnersKept(run.packageTools, run.kept, asked, listed) != 0) return askOwners(asked, run, owned);
  for (const auto& [path, packages] : listed) owned.emplace(path, packages.front());
  return true;
}

// Our diversions in the database file; false when it cannot be read or parsed.
bool readOurDiversions(const RunContext& run, std::set<std::string>& diverted) {
  std::vector<DiversionRecord> records;
  if (ReadDiversionRecords(run.packageTools.admin, records) != 0) return false;
  for (const auto& record : records)
    if (record.local() && !extension().empty() && record.to == record.from + extension()) diverted.insert(record.from);
  return true;
}

// The file a line "local diversion of <file> to <file><ext>" names, or "".
std::string ourDiversionIn(std::string_view line, const std::string& ext) {
  if (ext.empty() || !line.starts_with(kLocalDiversionOf)) return {};
  std::string_view rest = line.substr(kLocalDiversionOf.size());
  size_t fixed = std::string_view(" to ").size() + ext.size();
  if (rest.size() < fixed || (rest.size() - fixed) % 2 != 0) return {};
  std::string file(rest.substr(0, (rest.size() - fixed) / 2));
  return rest == file + " to " + file + ext ? file : std::string();
}

}  // namespace

PackageAnswer PackageOwners(const std::vector<std::string>& paths, const RunContext& run,
                            std::map<std::string, PackageOwner>& owners) {
  if (!present(run.packageTools.query)) return PackageAnswer::NoManager;
  std::set<std::string> asked;
  for (const auto& path : paths)
    if (askable(path))
      for (const auto& name : namesOf(path)) asked.insert(name);
  PackageOwnerCache& cache = *run.packageOwnerCache;
  qfw::Lock locked(cache.mutex);
  std::set<std::string> unknown;
  std::set_difference(asked.begin(), asked.end(), cache.asked.begin(), cache.asked.end(),
                      std::inserter(unknown, unknown.end()));
  if (!unknown.empty() && !findOwners(unknown, run, cache.packageOf)) return PackageAnswer::Failed;
  cache.asked.merge(unknown);
  const std::map<std::string, std::string>& owned = cache.packageOf;
  for (const auto& path : paths)
    for (const auto& name : askable(path) ? namesOf(path) : std::vector<std::string>{})
      if (auto owner = owned.find(name); owner != owned.end()) {
        owners[path] = {name, owner->second};
        break;
      }
  return PackageAnswer::Known;
}

PackageAnswer PackagedNames(const std::vector<std::string>& paths, const RunContext& run,
                            std::map<std::string, std::string>& names) {
  std::map<std::string, PackageOwner> owners;
  PackageAnswer answer = PackageOwners(paths, run, owners);
  for (const auto& [path, owner] : owners) names[path] = owner.listedAs;
  return answer;
}

PackageAnswer OurDiversions(const RunContext& run, std::set<std::string>& diverted) {
  if (!present(run.packageTools.divert)) return PackageAnswer::NoManager;
  if (readOurDiversions(run, diverted)) return PackageAnswer::Known;
  HelperResult result = runTool(run.packageTools.divert, {"--list"}, false);
  if (!result.succeeded()) return PackageAnswer::Failed;
  for (const std::string& line : linesOf(result.output))
    if (std::string file = ourDiversionIn(line, extension()); !file.empty()) diverted.insert(file);
  return PackageAnswer::Known;
}

void DivertPackagedCommand(const std::string& command, const RunContext& run) {
  auto log = qfw::getLogger("cli.vxcontrol");
  if (extension().empty()) return;
  std::map<std::string, std::string> names;
  if (PackagedNames({command}, run, names) == PackageAnswer::Failed) {
    QLOG(log, Warn, "Unable to tell whether a package owns %s: an upgrade may replace its wrapper", command.c_str());
    return;
  }
  if (names.empty()) return;  // no package owns it, or there is no package manager: nothing to divert
  const std::string& name = names.begin()->second;
  std::string aside = name + extension();
  HelperResult result =
      runTool(run.packageTools.divert, {"--local", "--no-rename", "--divert", aside, "--add", "--", name}, true);
  if (result.succeeded()) {
    QLOG(log, Debug, "Upgrades of %s go to %s", name.c_str(), aside.c_str());
    return;
  }
  QLOG(log, Warn, "Unable to divert %s to %s, an upgrade may replace its wrapper: %s", name.c_str(), aside.c_str(),
       oneLine(result.output).c_str());
}

bool RemoveCommandDiversion(const std::string& command, const RunContext& run) {
  if (extension().empty() || !askable(command)) return true;
  std::set<std::string> diverted;
  switch (OurDiversions(run, diverted)) {
    case PackageAnswer::NoManager:
      return true;
    case PackageAnswer::Failed:
      qfw::writeText(run.err, "Unable to read the diversions to tell whether " + command + " is diverted.\n");
      return false;
    case PackageAnswer::Known:
      break;
  }
  for (const auto& name : namesOf(command)) {
    if (!diverted.count(name)) continue;
    std::string aside = name + extension();
    HelperResult result =
        runTool(run.packageTools.divert, {"--local", "--no-rename", "--divert", aside, "--remove", "--", name}, true);
    if (!result.succeeded()) {
      qfw::writeText(run.err, "Unable to remove the local diversion of " + name + " to " + aside + ": " +
                                  oneLine(result.output) + "\n");
      return false;
    }
  }
  return true;
}

}  // namespace vx::host
