// A path's folder opened once, walking from "/" without letting the kernel
// follow links, so that what is checked relative to it is what is changed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "qfw/unique_fd.h"

namespace qfw {

// Opens the folder that holds the last component of `path` (read-only, fit
// for the *at calls, fsync and fchmod) and gives that component's name in
// `name` ("." when the path ends in '/'). A relative path starts at the
// working directory. Links in the folder part are followed as the kernel
// would, within one limit: a walk that is in a folder of a user other than
// root stays among that user's folders. A folder of another owner below such
// a folder, a link owned by someone other than root and the folder's owner
// (planted in a shared folder), and a link in a user's folder leading to a
// folder that user does not own are refused with ENOLINK.
// 0 or -errno.
[[nodiscard]] int openParentDir(const std::string& path, unique_fd& dir, std::string& name);

// Opens the folder `name` in `dir` read-only without following a link (a
// link, like anything else that is no folder, fails). The descriptor, or
// -errno.
[[nodiscard]] int openSubdir(int dir, const std::string& name);

// Calls `each` with the name and the listing's type (DT_UNKNOWN where it
// gives none) of every entry of the open folder `dir`, "." and ".." left
// out, read through a descriptor of its own; 0 or -errno.
[[nodiscard]] int forEachEntry(int dir, const std::function<void(std::string_view, unsigned char)>& each);

// fsync of an open folder; 0 or -errno.
[[nodiscard]] int syncDir(int dir);

}  // namespace qfw
