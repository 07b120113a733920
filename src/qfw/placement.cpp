// Copies and links placed beside their entry under the tool's placement side
// name and renamed over it, after sweeping what interrupted runs left there.
#include "qfw/placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qfw/dir_fd.h"

namespace qfw {
namespace {

// Sweeps the place and gives the side name to use.
std::string clearedSideName(const Placement& at) {
  sweepSideFiles(at);
  return placementSideName(at.name);
}

// The hook's say on a call: 0 when it may be made, else -errno.
int refusal(const Placement& at, const char* call, const std::string& name) {
  return at.hook ? -at.hook(call, name) : 0;
}

// The folder once a link is renamed into it; see placeLink for why a
// failure is not reported.
void syncFolderOf(const Placement& at) {
  if (at.dir == AT_FDCWD) (void)fsyncDirectoryOf(at.name);
  else (void)syncDir(at.dir);
}

[[nodiscard]] int makeLink(const Placement& at, LinkKind kind, const std::string& to, const std::string& side) {
  bool symbolic = kind == LinkKind::Symbolic;
  if (int err = refusal(at, symbolic ? "symlink" : "link", side); err != 0) return err;
  int rc =
      symbolic ? ::symlinkat(to.c_str(), at.dir, side.c_str()) : ::linkat(at.dir, to.c_str(), at.dir, side.c_str(), 0);
  return rc == 0 ? 0 : -errno;
}

}  // namespace

void sweepSideFiles(const Placement& at) {
  removeStaleSideFilesAt(at.dir, placementSideName(at.name), "", SideTail::None);
  if (!at.earlier.tag.empty()) removeStaleSideFilesAt(at.dir, at.name, at.earlier.tag, at.earlier.tail);
}

int placeCopy(const Placement& at, const std::string& source, mode_t mode, AtomicFile::Step* failed) {
  AtomicFile copy(at.name, clearedSideName(at), mode);
  copy.in(at.dir).hook(at.hook);
  int err = copy.copyFromFile(source);
  if (err == 0) err = copy.commit();
  if (failed) *failed = copy.failedStep();
  return err;
}

int placeLink(const Placement& at, LinkKind kind, const std::string& to) {
  std::string side = clearedSideName(at);
  if (int err = makeLink(at, kind, to, side); err != 0) return err;
  int err = refusal(at, "rename", at.name);
  if (err == 0 && ::renameat(at.dir, side.c_str(), at.dir, at.name.c_str()) != 0) err = -errno;
  // A failed rename leaves the side name; so does a rename between two names
  // of one file (a hard link that was already in place).
  if (err != 0 || kind == LinkKind::Hard) ::unlinkat(at.dir, side.c_str(), 0);
  if (err != 0) return err;
  syncFolderOf(at);
  return 0;
}

}  // namespace qfw
