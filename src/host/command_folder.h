// What a command folder holds that the drift scan looks at, taken from its
// listing: the shell copy, the links whose text is its name (wrappers), the
// moved-aside programs with the commands beside them, and the names side
// files have. A command folder holds about a thousand entries and hardly
// any of these, so they are kept between runs (kept_file.h) while the
// folder is unchanged: an entry is only added, removed or replaced through
// its folder, which changes the folder's times, and a link's text is never
// rewritten in place.
#pragma once

#include <dirent.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/run_context.h"

namespace vx::host {

struct FolderEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // as the listing tells it (DT_LNK once read as a link)
  bool wrapper = false;             // a link whose text is the shell copy's name
  bool operator==(const FolderEntry&) const = default;
};
using FolderEntries = std::vector<FolderEntry>;  // sorted by name

/// The entry `name` of `entries`, or nullptr.
const FolderEntry* FindEntry(const FolderEntries& entries, std::string_view name);

/// How the tool's files in a command folder are named.
struct FolderNames {
  std::string extension;                   // of moved-aside programs; empty: there are none
  std::string shellCopy;                   // the wrapper's file, which wrapper links name
  std::vector<std::string_view> sideTags;  // what follows a target's name in its side files' names
};

/// Reads command folders for one run, through the kept file
/// `kept.commandFolders`, and writes it again at keep().
class CommandFolders {
 public:
  CommandFolders(KeptFiles kept, FolderNames names);
  /// The entries that matter of the open folder `dir`; 0, or -errno when it
  /// cannot be listed (what was listed is given).
  [[nodiscard]] int entriesOf(int dir, FolderEntries& entries);
  /// Writes the kept file again when what it would hold changed; a run that
  /// may not store (`kept.store`) leaves it.
  void keep();

 private:
  void loadKept();
  int list(int dir, FolderEntries& entries) const;

  KeptFiles kept_;
  FolderNames names_;
  std::string state_;  // the names the kept file is made for
  bool loaded_ = false;
  bool listedAfresh_ = false;
  std::map<std::string, FolderEntries> known_;  // by the folder's identity and times
  std::map<std::string, FolderEntries> seen_;   // those of this run to keep
};

}  // namespace vx::host
