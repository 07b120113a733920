// Placing a copy or a link as an entry of an open folder: made under the
// tool's placement side name beside it and renamed over it, never partial.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "qfw/atomic_file.h"

namespace qfw {

// A side-file name an earlier version of the tool used at one kind of place:
// the target's name, `tag`, then `tail` (SideTail::None: nothing more).
struct EarlierSideName {
  std::string_view tag;
  SideTail tail = SideTail::None;
};

// Where a placement happens: the entry `name` of the open folder `dir`
// (AT_FDCWD: `name` is a path). Before it starts, side files that
// interrupted runs left at this place are removed: the tool's own
// (placementSideName) and those named as `earlier`. `hook` is given the
// names in `dir`, before each name-changing call ("open", "symlink", "link",
// "rename").
struct Placement {
  int dir = AT_FDCWD;
  std::string name;
  EarlierSideName earlier = {};
  ChangeHook hook = {};
};

// Removes the side files that interrupted runs left at the place (both
// primitives below start with it), for places that may need no new file.
void sweepSideFiles(const Placement& at);

// Places a complete, durable copy of `source` (links followed; nothing but
// a regular file is copied) with `mode` (AtomicFile::kSourceMode: the
// source's permission bits). The old entry stays until the copy is renamed
// over it. 0 or -errno; `failed`, when given, names the step that failed.
[[nodiscard]] int placeCopy(const Placement& at, const std::string& source, mode_t mode = AtomicFile::kSourceMode,
                            AtomicFile::Step* failed = nullptr);

enum class LinkKind {
  Symbolic,  // `to` is the link's text
  Hard,      // `to` names an entry of the same folder
};

// Places a link as the entry: made under the side name, renamed over the
// entry (so the name exists throughout), then the folder is synced. The
// link is in place once the rename is done: a failed sync of the folder
// only loses durability and is not reported. 0 or -errno.
[[nodiscard]] int placeLink(const Placement& at, LinkKind kind, const std::string& to);

}  // namespace qfw
