// The package manager's database read directly: its diversions and the file
// lists of the installed packages, so that a state read starts none of its
// programs (each of which loads the whole database).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vx::host {

struct DiversionRecord {
  std::string from;     // the file diverted
  std::string to;       // where the package manager writes it instead
  std::string package;  // the package that may write `from`; ":" for a local diversion
  bool local() const { return package == ":"; }
};

/// The diversions `<admin>/diversions` records, three lines each (from, to,
/// package). 0, -errno when it cannot be read, -EBADMSG when it does not
/// parse (the caller then asks the package manager's program).
[[nodiscard]] int ReadDiversionRecords(const std::string& admin, std::vector<DiversionRecord>& records);

/// For each of `paths` (absolute, one line each) that a file list of
/// `<admin>/info` names, the packages whose lists name it, in the order of
/// their names. 0, or -errno when the lists cannot be read.
[[nodiscard]] int FindListedOwners(const std::string& admin, const std::set<std::string>& paths,
                                   std::map<std::string, std::vector<std::string>>& owners);

}  // namespace vx::host
