// Safe rewrite of files other programs read, link-chain resolution and file
// copies that never leave a partial or redirected destination behind.
#include "host/file_ops.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log/logger.h"
#include "qfw/atomic_file.h"
#include "qfw/dir_fd.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/placement.h"
#include "qfw/unique_fd.h"

namespace vx::host {
namespace {

constexpr const char* kAuditorLogger = "qvx.vxd.auditor";
constexpr const char* kFileLogger = "util.file";
// GetSymLinkPath gives up once a chain goes past this many hops.
constexpr int kMaxLinkDepth = 100;
// FilesDiffer keeps two buffers of this size on the stack and compares block by block.
constexpr size_t kCompareBlock = 4096;
// The side name copies had here before they took the common one.
constexpr qfw::EarlierSideName kEarlierCopySide{".new"};

// Device, inode, size and modification time; ModifyFile compares them around the modifier to
// detect a replace or a write by someone else.
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  time_t mtime;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtime}; }

// Creates `name` afresh: an existing entry (file or planted link) is removed
// first and the new one is created exclusively without following links.
// The new descriptor, or -errno.
[[nodiscard]] int createExclusive(const std::string& name, mode_t mode) {
  // A removal that fails only because nothing is there is fine. O_EXCL with O_NOFOLLOW makes the
  // open fail rather than write through an entry recreated after the unlink.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) return -errno;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  return fd >= 0 ? fd : -errno;
}

// Reads exactly up to `size` bytes unless the end of the file comes first.
// The count, or -errno.
[[nodiscard]] ssize_t readBlock(int fd, char* buffer, size_t size) {
  // read may return fewer bytes than asked. For a 5000-byte file and size 4096, the first call
  // returns 4096 and the second returns 904, stopping at end of file.
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool ReadLine(FILE* stream, std::string& line) { return qfw::LineReader(stream).next(line); }

// Follows a link chain one hop per recursion, and depth counts the hops. The first path that is
// not a link becomes the result, and a missing path fails.
bool GetSymLinkPath(const std::string& path, std::string& result, int depth) {
  auto log = qfw::getLogger(kFileLogger);
  if (depth > kMaxLinkDepth) {
    QLOG(log, Warn, "Detected a potential circular sym link in %s!", path.c_str());
    return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    QLOG(log, Info, "Path '%s' does not exist!", path.c_str());
    return false;
  }
  if (!S_ISLNK(st.st_mode)) {
    result = path;
    return true;
  }
  std::string next;
  if (int err = qfw::readSymlink(path, next)) {
    QLOG(log, Debug, "Failed to read the symlink path '%s' (errno=%d)\n", path.c_str(), -err);
    return false;
  }
  QLOG(log, Trace, "Value for symlink '%s' is '%s'", path.c_str(), next.c_str());
  // A relative target is taken from the link's folder: /a/b/link pointing to c gives /a/b/c. A
  // path without a slash keeps the target as it is.
  if (next.empty() || next[0] != '/') {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
  }
  return GetSymLinkPath(next, result, depth + 1);
}

std::string ResolveRealPath(const std::string& path) {
  std::string real;
  // When path cannot be read as a link (a plain file, for one), it is returned unchanged.
  if (qfw::readSymlink(path, real) != 0) return path;
  if (!GetSymLinkPath(path, real) || real.empty())
    QFW_THROW(qfw::AlreadyException, 0, "Can't obtain real path from symlink.");
  return real;
}

void OpenFilesForModify(qfw::unique_file& input, const std::string& target, qfw::unique_file& firstOutput,
                        const std::string& firstName, qfw::unique_file& secondOutput,
                        const std::string& secondName) {
  struct stat st;
  // stat follows links, so the outputs copy the mode and owner of the file the target resolves to.
  if (::stat(target.c_str(), &st) != 0) QFW_THROW_ERRNO(qfw::SystemException, errno, "Fail to stat %s", target.c_str());
  input = qfw::Fdopen(qfw::openForReading(target, qfw::Follow::Yes), "re");
  if (!input) QFW_THROW(qfw::SystemException, errno, "Open file error: %s", target.c_str());

  struct Output {
    qfw::unique_file& stream;
    const std::string& name;
  };
  // The second output is opened first. The first output gets opened only after the second has
  // succeeded.
  Output outputs[] = {{secondOutput, secondName}, {firstOutput, firstName}};
  std::vector<std::string> created;
  try {
    for (Output& out : outputs) {
      if (out.name.empty()) continue;
      // Each output is created with mode 0600, so no one else can open it before its final mode
      // and owner are set.
      int opened = createExclusive(out.name, 0600);
      if (opened < 0) QFW_THROW(qfw::SystemException, -opened, "Open file error: %s", out.name.c_str());
      qfw::unique_fd fd(opened);
      // Each name is recorded only once it has been created, so the cleanup removes only entries
      // this call made; the descriptor closes by itself if a later step throws.
      created.push_back(out.name);
      // Masking with 07777 keeps the permission, setuid, setgid and sticky bits of the target.
      if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
        QFW_THROW_ERRNO(qfw::SystemException, errno, "Fail to chmod %s", out.name.c_str());
      if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0)
        QFW_THROW_ERRNO(qfw::SystemException, errno, "Fail to chown %s", out.name.c_str());
      out.stream = qfw::Fdopen(std::move(fd), "w");
      if (!out.stream) QFW_THROW(qfw::SystemException, errno, "Open file error: %s", out.name.c_str());
    }
  } catch (...) {
    // Both streams are closed before their names are removed.
    firstOutput.reset();
    secondOutput.reset();
    for (const std::string& name : created) ::unlink(name.c_str());
    throw;
  }
}

void ModifyFile(const std::string& path, const FileModifier& modifier) {
  auto log = qfw::getLogger(kAuditorLogger);
  // The link chain is resolved, so the renames replace the real file and the link keeps pointing
  // at it.
  std::string real = ResolveRealPath(path);
  const char* p = real.c_str();
  QLOG(log, Debug, "Going to modify config file %s", p);

  std::string pid = std::to_string(::getpid());
  qfw::removeStaleSideFiles(real);  // left by interrupted runs
  qfw::removeStaleSideFiles(real, ".pre_qvx", qfw::SideTail::ProcessId);  // not the backup itself
  std::string newName = qfw::sideFileName(real);
  // For /etc/shells run as process 4242, the backup is written as /etc/shells.pre_qvx4242 and
  // renamed to /etc/shells.pre_qvx at the end.
  std::string backupName = real + ".pre_qvx";
  std::string backupSide = backupName + pid;
  QLOG(log, Debug, "Temp file is %s", newName.c_str());
  QLOG(log, Debug, "Conf back file name is %s", backupSide.c_str());

  struct stat before;
  if (::stat(p, &before) != 0) QFW_THROW_ERRNO(qfw::SystemException, errno, "Fail to get stat of %s.", p);
  QLOG(log, Trace, "Succeed to get stat of %s", p);

  int result = modifier(real, newName, backupSide);
  // Only exactly 1 counts as success; any other value is thrown as the error code.
  if (result != 1) QFW_THROW(qfw::SystemException, result, "Warning: Fail to modify file: %s", p);
  QLOG(log, Trace, "Succeed to modify file %s", p);

  struct stat after;
  if (::stat(p, &after) != 0)
    QFW_THROW_ERRNO(qfw::SystemException, errno, "Fail to get stat of %s after reading it.", p);
  QLOG(log, Trace, "Succeed to get stat of %s after reading it", p);

  // A change between the two stats means another writer touched the file, so nothing is renamed
  // over their change.
  if (!(identityOf(before) == identityOf(after)))
    QFW_THROW(qfw::SystemException, 0, "%s is modified by other process during operations.", p);
  QLOG(log, Debug, "%s unchanged. About to replace it with new file.", p);

  // The modifier has closed its files; their content must be on disk before
  // the renames make them the file and its backup.
  int synced = qfw::fsyncFile(newName);
  // The backup is synced only if the new file synced; the first failure is the one thrown.
  if (synced == 0) synced = qfw::fsyncFile(backupSide);
  if (synced != 0) QFW_THROW_ERRNO(qfw::SystemException, -synced, "Fail to replace conf file %s", p);
  if (::rename(newName.c_str(), p) != 0)
    QFW_THROW_ERRNO(qfw::SystemException, errno, "Fail to replace conf file %s", p);
  QLOG(log, Trace, "Succeed to replace conf file %s", p);

  // The backup takes its final name after the file is replaced; the folder sync then makes both
  // renames durable.
  if (::rename(backupSide.c_str(), backupName.c_str()) != 0)
    QFW_THROW_ERRNO(qfw::SystemException, errno, "Fail to replace conf backup file %s", backupName.c_str());
  if (int err = qfw::fsyncDirectoryOf(real))
    QFW_THROW_ERRNO(qfw::SystemException, -err, "Fail to replace conf file %s", p);
  QLOG(log, Debug, "Finished modifying config file %s", p);
}

bool FilesDiffer(const std::string& first, const std::string& second, qfw::Follow follow) {
  return FilesDiffer(qfw::openForReading(first, follow), qfw::openForReading(second, follow));
}

bool FilesDiffer(const qfw::unique_fd& a, const qfw::unique_fd& b) {
  // A path that could not be opened counts as differing.
  if (!a || !b) return true;
  char blockA[kCompareBlock];
  char blockB[kCompareBlock];
  for (;;) {
    ssize_t na = readBlock(a.get(), blockA, sizeof blockA);
    ssize_t nb = readBlock(b.get(), blockB, sizeof blockB);
    // A read error or unequal counts means the files differ.
    if (na < 0 || nb < 0 || na != nb) return true;
    if (std::memcmp(blockA, blockB, static_cast<size_t>(na)) != 0) return true;
    // Counts are equal here, so a short block means both ended. Two 4096-byte files read 4096 each
    // and then 0 each, and return false on the second pass.
    if (na < static_cast<ssize_t>(sizeof blockA)) return false;
  }
}

void ReplaceWithFileCopy(const std::string& source, const std::string& target) {
  qfw::unique_fd dir;
  std::string name;
  // openParentDir yields the folder and the last name, so the copy is placed relative to that
  // folder.
  if (int err = qfw::openParentDir(target, dir, name); err != 0)
    QFW_THROW(qfw::SystemException, -err, "Fail to replace file %s: error %d", target.c_str(), -err);
  ReplaceWithFileCopyAt(source, dir.get(), name, target);
}

void ReplaceWithFileCopyAt(const std::string& source, int dir, const std::string& name, const std::string& target) {
  struct stat src;
  if (::stat(source.c_str(), &src) != 0)
    QFW_THROW(qfw::SystemException, errno, "Fail to stat %s: error %d", source.c_str(), errno);

  struct stat old;
  bool exists = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // A regular file of equal size and content is left as it is, inode included; a link, another
  // type or a size difference means a fresh copy.
  if (exists && S_ISREG(old.st_mode) && old.st_size == src.st_size &&
      !FilesDiffer(qfw::openForReading(dir, name, qfw::Follow::No), qfw::openForReading(source, qfw::Follow::Yes)))
    return;

  // A complete, durable copy takes the target's name in one rename: the
  // target is the old file or the new one at every moment, never partial.
  qfw::AtomicFile::Step failed = qfw::AtomicFile::Step::None;
  // placeCopy's result is negated, so err is a positive error value; failed records the step where
  // the copy stopped.
  int err = -qfw::placeCopy({dir, name, kEarlierCopySide}, source, qfw::AtomicFile::kSourceMode, &failed);
  if (err == 0) return;
  bool copying = failed < qfw::AtomicFile::Step::Sync;  // not yet committing
  // A failure before Sync, while an older target exists, is reported under target + ".new";
  // otherwise it is reported under the target itself.
  std::string named = copying && exists ? target + ".new" : target;  // a first copy is named after its target
  QFW_THROW(qfw::SystemException, err, "Fail to replace file %s: error %d", named.c_str(), err);
}

}  // namespace vx::host
