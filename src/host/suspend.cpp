// Suspend and resume of per-command auditing: the suspend file is a copy of
// the tracking file taken at suspend time; its existence means "suspended".
#include "host/suspend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/file_ops.h"
#include "host/shells.h"
#include "log/logger.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace vx::host {

namespace {

void say(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

std::string sideNameOf(const std::string& target) { return target + ".vxnew" + std::to_string(getpid()); }

// Copies the tracking file to the suspend file through a side file, so a
// suspend file, once there, is complete. 0 or an errno value.
int copyToSuspendFile(const std::string& tracking, const std::string& suspend) {
  std::string side = sideNameOf(suspend);
  ::unlink(side.c_str());
  int rc = CopyFile(tracking, side);
  if (rc == 0 && ::rename(side.c_str(), suspend.c_str()) != 0) rc = errno;
  if (rc != 0) ::unlink(side.c_str());
  return rc;
}

// The tracking file being rebuilt by a resume: written beside the tracking
// file and renamed over it at the end, so an interrupted resume loses nothing.
class RebuiltTrackingFile {
 public:
  explicit RebuiltTrackingFile(std::string target) : target_(std::move(target)), side_(sideNameOf(target_)) {
    ::unlink(side_.c_str());
    mode_t old = umask(022);
    fd_.reset(::open(side_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    umask(old);
  }
  ~RebuiltTrackingFile() {
    if (!committed_) ::unlink(side_.c_str());
  }
  RebuiltTrackingFile(const RebuiltTrackingFile&) = delete;
  RebuiltTrackingFile& operator=(const RebuiltTrackingFile&) = delete;

  bool isOpen() const { return static_cast<bool>(fd_); }
  // Each resumed command once, in the order of the suspend file.
  void add(const std::string& path) {
    if (!added_.insert(path).second) return;
    text_ += path + "\n";
  }

  // Then every other command the tracking file lists that is still wrapped,
  // in the file's order: commands wrapped while suspended stay tracked.
  void keepOthersWrapped() {
    for (const auto& entry : ReadTrackingFileInOrder())
      if (IsProductShell(entry, true)) add(entry);
  }

  bool commit() {
    size_t done = 0;
    while (done < text_.size()) {
      ssize_t n = ::write(fd_.get(), text_.data() + done, text_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd_.get()) != 0 || fd_.reset() != 0) return false;
    if (::rename(side_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  std::string target_;
  std::string side_;
  qfw::unique_fd fd_;
  std::string text_;
  std::set<std::string> added_;
  bool committed_ = false;
};

}  // namespace

int SuspendCommandAuditing() {
  const CommandAuditFiles& files = commandAuditFiles();
  if (::access(files.suspendFile.c_str(), F_OK) == 0) {
    say("Some commands are already suspended. Please resume first.\n");
    return 2;
  }
  if (ReadTrackingFile().empty()) {
    say("Vexilor is not configured for per command auditing.\n");
    return 2;
  }
  if (copyToSuspendFile(files.trackingFile, files.suspendFile) != 0) {
    say("Error to create suspend file.\n");
    return 2;
  }
  return DisableAllCommandAuditing();
}

int ResumeCommandAuditing() {
  auto log = qfw::getLogger("cli.vxcontrol");
  const CommandAuditFiles& files = commandAuditFiles();
  if (::access(files.suspendFile.c_str(), F_OK) != 0) {
    say("No audited command is being suspended.\n");
    return 2;
  }
  qfw::unique_file suspended(fopen(files.suspendFile.c_str(), "re"));
  if (!suspended) return 2;
  RebuiltTrackingFile tracking(files.trackingFile);
  if (!tracking.isOpen()) return 2;

  TrackingFileBatch batch;  // a command found wrapped is looked up in the tracking file once
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // Whole lines; the last one counts also without its line feed.
  while ((length = getline(&line, &capacity, suspended.get())) > 0) {
    std::string path(line, static_cast<size_t>(length));
    if (path.back() == '\n') path.pop_back();
    if (path.empty()) continue;
    if (EnableCommandAuditing(path) != 0)
      say("Failed to resume auditing command " + path + "\n");
    else
      tracking.add(path);
  }
  free(line);
  suspended.reset();

  tracking.keepOthersWrapped();
  if (!tracking.commit()) {
    int err = errno;
    QLOG(log, Error, "Unable to rewrite %s: %s", files.trackingFile.c_str(), strerror(err));
  }
  ::unlink(files.suspendFile.c_str());
  return 0;
}

}  // namespace vx::host
