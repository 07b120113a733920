// Opening a path's folder one component at a time (O_PATH|O_NOFOLLOW), with
// the owner rule of dir_fd.h for every link and folder on the way.
#include "qfw/dir_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "qfw/io.h"
#include "qfw/stdio_holders.h"

namespace qfw {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

// Where the walk stands: a folder (O_PATH) and its owner.
struct Position {
  unique_fd dir;
  uid_t owner = 0;
  int links = 0;  // followed so far
};

// Root's folders may lead anywhere; a user's only to that user's.
bool leavesOwner(uid_t from, uid_t to) { return from != 0 && from != to; }

[[nodiscard]] int startAt(Position& at, const char* where) {
  at.dir.reset(::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!at.dir || ::fstat(at.dir.get(), &st) != 0) return -errno;
  at.owner = st.st_uid;
  return 0;
}

[[nodiscard]] int stepInto(Position& at, const std::string& name);

[[nodiscard]] int walk(Position& at, std::string_view text) {
  while (!text.empty()) {
    size_t slash = text.find('/');
    std::string name(text.substr(0, slash));
    text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
    if (name.empty() || name == ".") continue;
    if (int err = stepInto(at, name); err != 0) return err;
  }
  return 0;
}

// Follows the link `link` (an O_PATH descriptor of it) found in the current
// folder.
[[nodiscard]] int followLink(Position& at, const unique_fd& link, uid_t linkOwner) {
  if (++at.links > kMaxLinks) return -ELOOP;
  // A link in someone else's folder (a shared one such as /tmp) is not
  // followed, as the kernel's protected links rule has it.
  if (linkOwner != 0 && linkOwner != at.owner) return -ENOLINK;
  uid_t controller = at.owner;  // who could have put the link there
  std::string text;
  if (int err = readSymlinkAt(link.get(), "", text)) return err;
  if (text.empty()) return -ENOENT;
  if (text[0] == '/')
    if (int err = startAt(at, "/"); err != 0) return err;
  if (int err = walk(at, text); err != 0) return err;
  return leavesOwner(controller, at.owner) ? -ENOLINK : 0;
}

[[nodiscard]] int stepInto(Position& at, const std::string& name) {
  unique_fd child(::openat(at.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!child || ::fstat(child.get(), &st) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return followLink(at, child, st.st_uid);
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  if (leavesOwner(at.owner, st.st_uid)) return -ENOLINK;
  at.dir = std::move(child);
  at.owner = st.st_uid;
  return 0;
}

}  // namespace

int openParentDir(const std::string& path, unique_fd& dir, std::string& name) {
  if (path.empty()) return -ENOENT;
  size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  name.assign(last.empty() ? std::string_view(".") : last);
  Position at;
  if (int err = startAt(at, path[0] == '/' ? "/" : "."); err != 0) return err;
  if (int err = walk(at, folder); err != 0) return err;
  dir.reset(::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir ? 0 : -errno;
}

int openSubdir(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int syncDir(int dir) {
  while (::fsync(dir) != 0)
    if (errno != EINTR) return -errno;
  return 0;
}

int forEachEntry(int dir, const std::function<void(std::string_view, unsigned char)>& each) {
  unique_fd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // a stream of its own
  unique_dir entries(listed ? ::fdopendir(listed.get()) : nullptr);
  if (!entries) return -errno;
  listed.release();  // the stream closes it
  errno = 0;
  while (struct dirent* entry = ::readdir(entries.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") each(name, entry->d_type);
  }
  return -errno;
}

}  // namespace qfw
