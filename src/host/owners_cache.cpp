// The kept file's body: one line per path asked,
//   <package>[,<package>...] <path>      (or "-" where no package lists it)
// for the state of the database the file lists were read at.
#include "host/owners_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "host/kept_file.h"
#include "host/package_db.h"
#include "qfw/io.h"

namespace vx::host {

namespace {

using Answers = std::map<std::string, std::vector<std::string>>;  // no package: an empty list

constexpr std::string_view kKind = "vxcontrol package owners 1";
constexpr std::string_view kNoPackage = "-";
// Past this many paths only the last run's are kept.
constexpr size_t kMostPaths = 10000;

struct DatabaseState {
  std::string key;        // identity and times of the info folder and the status file
  long long changed = 0;  // the later of their last changes
};

bool databaseState(const std::string& admin, DatabaseState& state) {
  struct stat info, status;
  if (::stat((admin + "/info").c_str(), &info) != 0 || ::stat((admin + "/status").c_str(), &status) != 0) return false;
  state.key = StateKey(info) + " " + StateKey(status);
  state.changed = std::max({info.st_ctim.tv_sec, info.st_mtim.tv_sec, status.st_ctim.tv_sec, status.st_mtim.tv_sec});
  return true;
}

bool keepable(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find('\n') == std::string::npos;
}

std::vector<std::string> splitPackages(std::string_view text) {
  std::vector<std::string> packages;
  if (text == kNoPackage) return packages;
  for (size_t at = 0;;) {
    size_t comma = text.find(',', at);
    packages.emplace_back(text.substr(at, comma - at));
    if (comma == std::string_view::npos) return packages;
    at = comma + 1;
  }
}

// The answers of a body; empty when a line does not parse.
Answers parseAnswers(std::string_view body) {
  Answers answers;
  for (std::string_view line : qfw::splitLines(body)) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || line.substr(space + 1, 1) != "/") return {};
    answers[std::string(line.substr(space + 1))] = splitPackages(line.substr(0, space));
  }
  return answers;
}

std::string render(const Answers& answers) {
  std::string body;
  for (const auto& [path, packages] : answers) {
    if (packages.empty()) body += kNoPackage;
    for (size_t i = 0; i < packages.size(); ++i) body.append(i ? "," : "").append(packages[i]);
    body.append(" ").append(path).append("\n");
  }
  return body;
}

}  // namespace

int FindListedOwnersKept(const PackageTools& tools, const KeptFiles& kept, const std::set<std::string>& paths,
                         std::map<std::string, std::vector<std::string>>& owners) {
  DatabaseState before;
  if (kept.packageOwners.empty() || !databaseState(tools.admin, before))
    return FindListedOwners(tools.admin, paths, owners);
  std::optional<std::string> body = ReadKeptFile(kept.packageOwners, kKind, before.key);
  Answers known = body ? parseAnswers(*body) : Answers{};
  std::set<std::string> unknown;
  for (const auto& path : paths)
    if (auto answer = known.find(path); answer == known.end()) unknown.insert(path);
    else if (!answer->second.empty()) owners[path] = answer->second;
  if (unknown.empty()) return 0;
  Answers found;
  if (int err = FindListedOwners(tools.admin, unknown, found); err != 0) return err;
  if (known.size() + unknown.size() > kMostPaths) known.clear();
  bool added = false;
  for (const auto& path : unknown) {
    std::vector<std::string>& packages = found[path];
    if (!packages.empty()) owners[path] = packages;
    if (keepable(path)) {
      known[path] = std::move(packages);
      added = true;
    }
  }
  DatabaseState after;
  if (added && kept.store && databaseState(tools.admin, after) && after.key == before.key &&
      kept.stillSince(before.changed))
    WriteKeptFile(kept.packageOwners, kKind, before.key, render(known));
  return 0;
}

}  // namespace vx::host
