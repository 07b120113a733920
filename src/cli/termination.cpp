/*
 * Puts moved-aside files back when the process is told to stop. SigRegisterHandler routes SIGINT,
 * SIGHUP and SIGTERM to onTerminationSignal, which restores the path wrapState records as in
 * progress, then every path listed in /etc/shells, and ends with status 3. restoreRealFileIn
 * renames path plus wrapState's extension back only when the path itself is absent.
 */
#include "cli/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/wrap_state.h"
#include "log/logger.h"
#include "qfw/path.h"

namespace vx::cli {
namespace {

constexpr int kInterruptFlag = 0x20000000;  // the historical SA_INTERRUPT bit alone
constexpr size_t kShellsReadSize = 40960;
char shellsBuffer[kShellsReadSize];  // static: the handler must not need a large stack

void restoreShellsEntries() {
  int fd = open("/etc/shells", O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a FIFO there must not hold the exit
  if (fd < 0) return;
  ssize_t got = read(fd, shellsBuffer, sizeof shellsBuffer);
  close(fd);  // a handler may use only plain system calls
  if (got <= 0) return;
  char line[qfw::kPathBufferSize];
  size_t start = 0;
  // Running i up to got treats the end of the data as one more line end, so a last entry without a
  // newline is still handled; an empty line reaches restoreRealFile with length 0 and is refused
  // there.
  for (size_t i = 0; i <= static_cast<size_t>(got); ++i) {
    if (i < static_cast<size_t>(got) && shellsBuffer[i] != '\n') continue;
    size_t length = i - start;
    if (length < sizeof line) {  // a longer entry is no path the tool could have moved
      memcpy(line, shellsBuffer + start, length);
      line[length] = '\0';
      restoreRealFile(line, length);
    }
    start = i + 1;
  }
}

}  // namespace

int restoreRealFile(const char* path, size_t length) { return restoreRealFileIn(AT_FDCWD, path, length); }

int restoreRealFileIn(int folder, const char* path, size_t length) {
  if (length == 0) return -3;
  const char* extension = host::wrapState.realCommandExtension;
  size_t extensionLength = strlen(extension);
  if (extensionLength == 0) return -1;
  // The check keeps path, extension and terminator inside realName.
  if (length + extensionLength > qfw::kPathBufferSize - 1) return -2;
  char realName[qfw::kPathBufferSize];
  memcpy(realName, path, length);
  memcpy(realName + length, extension, extensionLength + 1);
  char target[qfw::kPathBufferSize];
  memcpy(target, path, length);
  target[length] = '\0';
  // In an open folder both are its entries: the names after the last '/'.
  const char* slash = folder == AT_FDCWD ? nullptr : static_cast<const char*>(memrchr(target, '/', length));
  size_t skip = slash ? static_cast<size_t>(slash - target) + 1 : 0;
  struct stat st;
  // fstatat with flag 0 follows links, so a link to nothing counts as absent; a present path
  // returns 0 and leaves the aside file in place.
  if (fstatat(folder, target + skip, &st, 0) == 0) return 0;
  if (fstatat(folder, realName + skip, &st, 0) != 0) return 0;
  return renameat(folder, realName + skip, folder, target + skip) == 0 ? 0 : -4;
}

void onTerminationSignal(int) {
  char* inProgress = host::wrapState.inProgressPath;
  if (inProgress[0] != '\0') {
    int folder = host::wrapState.inProgressFolder;
    // A negative folder means none was recorded, and the path is resolved from the working folder,
    // which main2 sets to /.
    restoreRealFileIn(folder >= 0 ? folder : AT_FDCWD, inProgress, strlen(inProgress));
    inProgress[0] = '\0';
  }
  restoreShellsEntries();
  _exit(3);
}

int SigRegisterHandler() {
  auto log = qfw::getLogger("cli.vxcontrol");
  int result = 0;
  // Each signal is tried even after one fails; result only records that one did.
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) {
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = kInterruptFlag;
    if (sigaction(signal, &action, nullptr) != 0) {
      int err = errno;
      QLOG(log, Debug, "Fail to register signal handler (%d %s). Error: %d %s", signal, strsignal(signal), err,
           strerror(err));
      result = -1;
    }
  }
  return result;
}

}  // namespace vx::cli
