#include "cli/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/logger.h"
#include "qfw/unique_fd.h"

namespace vx::cli {
namespace {

constexpr int kAttempts = 5;
constexpr unsigned kFirstWaitSeconds = 5;

// Held only while the lock is; never destroyed, like every process-wide object.
qfw::unique_fd& lockFile() {
  static qfw::unique_fd& fd = *new qfw::unique_fd;
  return fd;
}

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

void closeLockFile() { lockFile().reset(); }

bool openLockFile() {
  // A link planted at the lock file is refused, never followed.
  lockFile().reset(open(kLockFilePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!lockFile()) {
    const char* why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
    fprintf(stderr, "Open lock file(%s) failed: %s\n", kLockFilePath, why);
    return false;
  }
  fchmod(lockFile().get(), 0600);
  return true;
}

enum class Attempt { Held, Busy, Failed };

// One non-blocking try. A refusal whose holder is gone by the time we ask
// counts as busy: the lock is never taken as held without holding it.
Attempt tryLock() {
  struct flock lock = wholeFile(F_WRLCK);
  if (fcntl(lockFile().get(), F_SETLK, &lock) == 0) return Attempt::Held;
  if (errno == EACCES || errno == EAGAIN) {
    struct flock holder = wholeFile(F_WRLCK);
    if (fcntl(lockFile().get(), F_GETLK, &holder) == 0) return Attempt::Busy;
  }
  fprintf(stderr, "Acquire lock file(%s) failed: %s\n", kLockFilePath, strerror(errno));
  closeLockFile();
  return Attempt::Failed;
}

}  // namespace

int takeLock() {
  auto log = qfw::getLogger("cli.vxcontrol");
  unsigned wait = kFirstWaitSeconds;
  for (int attemptsLeft = kAttempts;; wait *= 2) {
    if (!openLockFile()) return -1;
    switch (tryLock()) {
      case Attempt::Held: return lockFile().get();
      case Attempt::Failed: return -1;
      case Attempt::Busy: break;
    }
    if (--attemptsLeft == 0) {
      fprintf(stderr,
              "Another instance of vxcontrol is currently being used to enable or "
              "disable auditing. Please try again later.\n");
      closeLockFile();
      return -1;
    }
    QLOG(log, Debug,
         "Another instance of vxcontrol is currently being used to enable or disable auditing. Try again after %d "
         "seconds.",
         static_cast<int>(wait));
    closeLockFile();
    sleep(wait);
  }
}

void releaseLock() {
  if (!lockFile()) return;
  struct flock lock = wholeFile(F_UNLCK);
  fcntl(lockFile().get(), F_SETLK, &lock);
  closeLockFile();
}

}  // namespace vx::cli
