// Atomic replacement of a file through a durable side file, and large-piece
// copies between descriptors.
#include "qfw/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qfw/dir_fd.h"
#include "qfw/io.h"
#include "qfw/stdio_holders.h"

namespace qfw {
namespace {

// Each copy_file_range call asks for at most 1 MiB: 3 MiB and 17 bytes take four calls, the last
// asking for 17.
constexpr size_t kCopyPiece = 1 << 20;
constexpr size_t kFallbackPiece = 1 << 16;
constexpr std::string_view kUniqueTail = "XXXXXX";

bool endsWithUniqueTail(const std::string& name) {
  return name.size() >= kUniqueTail.size() && name.compare(name.size() - kUniqueTail.size(), kUniqueTail.size(),
                                                            kUniqueTail) == 0;
}

// Continues from both descriptors' current offsets through a 64 KiB stack buffer; a read
// interrupted by a signal is retried, and end of input before `left` bytes gives -EIO rather than
// a short copy.
int readWriteCopy(int from, int to, off_t left) {
  char buffer[kFallbackPiece];
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buffer), left));
    ssize_t n = ::read(from, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    if (int err = writeFully(to, buffer, static_cast<size_t>(n))) return err;
    left -= n;
  }
  return 0;
}

}  // namespace

int copyBytes(int from, int to, off_t size) {
  off_t left = size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kCopyPiece), left));
    // Null offsets make the kernel use and advance each descriptor's own file offset, so the
    // fallback can resume from wherever the kernel stopped.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Nothing copied by the kernel yet in this call: the plain loop goes on
      // from the same offsets.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)
        return readWriteCopy(from, to, left);
      return -errno;
    }
    if (n == 0) return -EIO;  // the source ended before its size
    left -= n;
  }
  return 0;
}

std::string placementSideName(const std::string& target) { return target + ".vxnew"; }
// For target "/etc/list" in process 4242 this gives "/etc/list.vxnew4242"; placementSideName gives
// "/etc/list.vxnew".
std::string sideFileName(const std::string& target) { return placementSideName(target) + std::to_string(::getpid()); }

namespace {
// Unique wants exactly six characters of any kind, and ProcessIdOrNone also accepts an empty tail.
// Otherwise the tail must be 1 to 10 digits that differ from this process's id: with pid 4242,
// "123" is stale, but "4242" and "abc" are not.
bool isStaleTail(std::string_view tail, SideTail kind) {
  if (kind == SideTail::Unique) return tail.size() == kUniqueTail.size();
  if (kind == SideTail::ProcessIdOrNone && tail.empty()) return true;
  if (tail.empty() || tail.size() > 10 || !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return tail != std::to_string(::getpid());
}

// Side files are regular files (copies, content) or links (placed links).
bool removeIfSideFile(int dir, const char* name) {
  // AT_SYMLINK_NOFOLLOW inspects a link itself, so a link is removed without touching what it
  // points to, and a folder or FIFO under a matching name stays.
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return false;
  return ::unlinkat(dir, name, 0) == 0;
}
}  // namespace

int removeStaleSideFiles(const std::string& target, std::string_view tag, SideTail tail) {
  // With no tail there is only one candidate name, so it is checked and unlinked directly instead
  // of listing the folder.
  if (tail == SideTail::None) return removeIfSideFile(AT_FDCWD, (target + std::string(tag)).c_str()) ? 1 : 0;
  size_t slash = target.rfind('/');
  // The folder is the text before the last slash, kept as "/" when that slash comes first (target
  // "/list" gives "/"), and "." for a bare name.
  std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, std::max<size_t>(slash, 1));
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 0;
  return removeStaleSideFilesAt(fd.get(), target.substr(slash == std::string::npos ? 0 : slash + 1), tag, tail);
}

int removeStaleSideFilesAt(int dir, const std::string& name, std::string_view tag, SideTail tail) {
  std::string prefix = name;
  prefix += tag;
  if (tail == SideTail::None) return removeIfSideFile(dir, prefix.c_str()) ? 1 : 0;
  if (dir == AT_FDCWD) return removeStaleSideFiles(name, tag, tail);
  // A fresh descriptor is opened because fdopendir takes over the one it is given, and the
  // caller's `dir` must stay open.
  unique_fd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // a stream of its own
  unique_dir entries(listed ? ::fdopendir(listed.get()) : nullptr);
  if (!entries) return 0;
  listed.release();  // the stream closes it
  int removed = 0;
  while (struct dirent* entry = ::readdir(entries.get()))
    if (isStaleSideName(entry->d_name, name, tag, tail) && removeIfSideFile(dir, entry->d_name)) ++removed;
  return removed;
}

bool isStaleSideName(std::string_view entry, std::string_view name, std::string_view tag, SideTail tail) {
  if (entry.size() < name.size() + tag.size() || entry.substr(0, name.size()) != name ||
      entry.substr(name.size(), tag.size()) != tag)
    return false;
  std::string_view rest = entry.substr(name.size() + tag.size());
  return tail == SideTail::None ? rest.empty() : isStaleTail(rest, tail);
}

int fsyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -errno;
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return -errno;
  return 0;
}

int fsyncFile(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0 ? 0 : -errno;
}

AtomicFile::AtomicFile(std::string target, std::string side, mode_t mode)
    : target_(std::move(target)), side_(std::move(side)), mode_(mode) {}

AtomicFile& AtomicFile::keepTargetModeAndOwner() {
  struct stat st;
  // Only a regular file, found without following links, lends its permission bits and owner; an
  // absent target or any other kind keeps the constructor's mode.
  if (::fstatat(dir_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode_ = st.st_mode & 07777;
    owner_ = FileOwner{st.st_uid, st.st_gid};
  }
  return *this;
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::abandon() {
  // errno is saved so that the destructor, running after a failed step, does not change the errno
  // a caller inspects.
  int saved = errno;
  fd_.reset();
  // Once committed, the side name no longer holds this file (renamed away or already unlinked), so
  // nothing is removed.
  if (created_ && !committed_) ::unlinkat(dir_, side_.c_str(), 0);
  created_ = false;
  errno = saved;
}

int AtomicFile::fail(Step step, int err) {
  failed_ = step;
  return err;
}

int AtomicFile::hookError(const char* call, const std::string& path) { return hook_ ? -hook_(call, path) : 0; }

int AtomicFile::create() {
  if (int err = hookError("open", side_)) return fail(Step::Create, err);
  mode_t mode = mode_ == kSourceMode ? 0600 : mode_;
  if (dir_ == AT_FDCWD && endsWithUniqueTail(side_)) {
    // mkostemp rewrites the trailing XXXXXX of side_ in place, so sidePath() and the later rename,
    // link or unlink all use the name actually made.
    fd_.reset(::mkostemp(side_.data(), O_CLOEXEC));
  } else {
    // Created with at most owner read and write, so no other user can open it before fchmod below
    // sets the exact mode, which the umask does not affect.
    fd_.reset(::openat(dir_, side_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600));
  }
  if (!fd_) return fail(Step::Create, -errno);
  created_ = true;
  if (::fchmod(fd_.get(), mode & 07777) != 0) return fail(Step::Mode, -errno);
  if (owner_ && ::fchown(fd_.get(), owner_->uid, owner_->gid) != 0) return fail(Step::Owner, -errno);
  // A change of owner may clear set-id bits: set the mode once more.
  if (owner_ && (mode & 06000) && ::fchmod(fd_.get(), mode & 07777) != 0) return fail(Step::Mode, -errno);
  return 0;
}

int AtomicFile::write(std::string_view data) {
  int err = writeFully(fd_.get(), data);
  return err == 0 ? 0 : fail(Step::Write, err);
}

int AtomicFile::copyFrom(int source, off_t size) {
  int err = copyBytes(source, fd_.get(), size);
  return err == 0 ? 0 : fail(Step::Write, err);
}

int AtomicFile::copyFromFile(const std::string& source) {
  unique_fd from = openForReading(source, Follow::Yes);
  struct stat st;
  if (!from || ::fstat(from.get(), &st) != 0) return fail(Step::Source, -errno);
  if (mode_ == kSourceMode) mode_ = st.st_mode & 07777;
  if (int err = create()) return err;
  return copyFrom(from.get(), st.st_size);
}

int AtomicFile::commit() {
  while (::fsync(fd_.get()) != 0)
    if (errno != EINTR) return fail(Step::Sync, -errno);
  // A failing close is reported as Step::Close, and it happens before the target can name the
  // file.
  if (fd_.reset() != 0) return fail(Step::Close, -errno);
  bool replace = install_ == Install::Replace;
  if (int err = hookError(replace ? "rename" : "link", target_)) return fail(Step::Install, err);
  if (replace) {
    if (::renameat(dir_, side_.c_str(), dir_, target_.c_str()) != 0) return fail(Step::Install, -errno);
    committed_ = true;
  } else {
    if (::linkat(dir_, side_.c_str(), dir_, target_.c_str(), 0) != 0) return fail(Step::Install, -errno);
    // Set right after the target names the file, so abandon() never unlinks the side name after
    // this, even when the directory sync below fails.
    committed_ = true;
    ::unlinkat(dir_, side_.c_str(), 0);  // the target keeps the content
  }
  // The directory fsync makes the new name durable; its failure is still reported, though the
  // target already holds the new content.
  if (int err = syncFolder()) return fail(Step::SyncDirectory, err);
  return 0;
}

int AtomicFile::createWriteCommit(std::string_view content) {
  int err = create();
  if (err == 0) err = write(content);
  if (err == 0) err = commit();
  return err;
}

// Without in(), the folder is derived from the target path; with it, the open folder itself is
// synced.
int AtomicFile::syncFolder() { return dir_ == AT_FDCWD ? fsyncDirectoryOf(target_) : syncDir(dir_); }

}  // namespace qfw
