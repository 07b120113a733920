// Secure opening of a configuration file: the checks run on the opened
// descriptor, so the file checked is the file read.
#include "config/secure_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "qfw/unique_fd.h"

namespace {

FileCheckStatus statusFromErrno(int err) {
  switch (err) {
    case ENOENT: return FILE_CHECK_NOT_EXIST;
    case EACCES: return FILE_CHECK_ACCESS_DENIED;
    case EINVAL: return FILE_CHECK_INVALID;
    case EEXIST: return FILE_CHECK_EXISTS;
    case EAGAIN: return FILE_CHECK_AGAIN;
    default: return FILE_CHECK_OTHER;
  }
}

// Group write bits let in a group other than root's, or, on a file with an
// access ACL (where they show the ACL's mask), the users and groups it names.
bool writableByGroupOtherThanRoot(int fd, const struct stat& st) {
  if (!(st.st_mode & S_IWGRP)) return false;
  return st.st_gid != 0 || fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0;
}

FileCheckStatus checkOpenFile(int fd, const char* path, unsigned relax) {
  struct stat fdStat, pathStat;
  if (fstat(fd, &fdStat) != 0) return statusFromErrno(errno);
  if (!S_ISREG(fdStat.st_mode)) return FILE_CHECK_NOT_REGULAR;
  bool allowLinks = relax & FILE_ALLOW_SYMLINK;
  if ((allowLinks ? stat(path, &pathStat) : lstat(path, &pathStat)) != 0) return statusFromErrno(errno);
  if (!allowLinks && S_ISLNK(pathStat.st_mode)) return FILE_CHECK_SYMLINK;
  if (pathStat.st_dev != fdStat.st_dev || pathStat.st_ino != fdStat.st_ino) return FILE_CHECK_OTHER;
  if (!(relax & FILE_ALLOW_HARDLINKS) && fdStat.st_nlink != 1) return FILE_CHECK_HARDLINKS;
  if (!(relax & FILE_ALLOW_OTHERS_WRITABLE) && (fdStat.st_mode & S_IWOTH)) return FILE_CHECK_OTHERS_WRITABLE;
  if (!(relax & FILE_ALLOW_OTHERS_WRITABLE) && writableByGroupOtherThanRoot(fd, fdStat))
    return FILE_CHECK_GROUP_WRITABLE;
  if (!(relax & FILE_ALLOW_ANY_OWNER) && fdStat.st_uid > 4) return FILE_CHECK_BAD_OWNER;
  return FILE_CHECK_OK;
}

}  // namespace

FileCheckStatus secureOpenFile(const char* path, unsigned relaxations, int* fd) {
  *fd = -1;
  if (!path) return FILE_CHECK_INVALID;
  qfw::unique_fd opened(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!opened) return statusFromErrno(errno);
  FileCheckStatus st = checkOpenFile(opened.get(), path, relaxations);
  if (st != FILE_CHECK_OK) return st;  // a refused file is closed again
  *fd = opened.release();
  return FILE_CHECK_OK;
}
