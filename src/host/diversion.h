// Local diversions of packaged commands: which package owns a command, and
// the package manager told to write every new version of a wrapped command
// to its moved-aside name, so that an upgrade keeps the wrap.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/run_context.h"

namespace vx::host {

/// The outcome of a question to the package manager.
enum class PackageAnswer {
  Known,        // asked and answered
  NoManager,    // its program is missing: nothing is owned or diverted
  Failed,       // it could not answer
};

/// Who owns a packaged file: the name the package database lists it by and
/// the package (the first by name when several list it).
struct PackageOwner {
  std::string listedAs;
  std::string package;
  bool operator==(const PackageOwner&) const = default;
};

/// For each of `paths` a package owns, its owner. The name it is listed by is
/// the path itself, or the same file reached through the other side of a
/// linked top folder (/bin/su for /usr/bin/su on a merged /usr). One pass
/// over the file lists, or one question to the package manager where they
/// cannot be read.
PackageAnswer PackageOwners(const std::vector<std::string>& paths, const RunContext& run,
                            std::map<std::string, PackageOwner>& owners);
/// The same, keeping only the name each owned path is listed by.
PackageAnswer PackagedNames(const std::vector<std::string>& paths, const RunContext& run,
                            std::map<std::string, std::string>& names);
/// The files with a local diversion to their own name with the extension of
/// moved-aside commands added: the diversions the wrap registers.
PackageAnswer OurDiversions(const RunContext& run, std::set<std::string>& diverted);

/// Called once a wrap has moved `command` aside, and for a command found
/// wrapped: when a package owns it, registers a local diversion to its
/// moved-aside name (the files are left where they are). A failure is logged
/// at WARN and the wrap goes on without it.
void DivertPackagedCommand(const std::string& command, const RunContext& run);
/// Called once `command` is no longer wrapped: removes the local diversion
/// of it to its moved-aside name when there is one; a diversion by a package
/// or to another name is left alone. False, with the reason on run.err, when
/// it cannot be removed.
bool RemoveCommandDiversion(const std::string& command, const RunContext& run);

}  // namespace vx::host
