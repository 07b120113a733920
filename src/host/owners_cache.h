// The owners the package manager's file lists give, kept between runs.
// Reading the lists (about a thousand files) costs more than the rest of a
// state read together, and their answers only change when the package
// database does: every install, upgrade and removal replaces its status
// file and renames file lists into its info folder. The file keeps the
// answers for the paths asked so far with the state of those two they were
// read at; any other state voids it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/run_context.h"

namespace vx::host {

/// FindListedOwners (package_db.h) through the kept file `kept.packageOwners`:
/// the paths it answers for the database's present state are not looked up
/// again. When the others were, a run that may (`kept.store`) writes the file
/// again with every answer, unless the database changed meanwhile or in the
/// last seconds. 0, or -errno when the lists cannot be read.
[[nodiscard]] int FindListedOwnersKept(const PackageTools& tools, const KeptFiles& kept,
                                       const std::set<std::string>& paths,
                                       std::map<std::string, std::vector<std::string>>& owners);

}  // namespace vx::host
