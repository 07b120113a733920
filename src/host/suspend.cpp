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
#include "qfw/atomic_file.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/placement.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace vx::host {

namespace {

// The side file of a rewrite; those of interrupted runs are removed first.
std::string sideNameOf(const std::string& target) {
  qfw::removeStaleSideFiles(target);
  return qfw::sideFileName(target);
}

// Copies the tracking file to the suspend file through a side file, so a
// suspend file, once there, is complete. 0 or -errno.
[[nodiscard]] int copyToSuspendFile(const std::string& tracking, const std::string& suspend) {
  return qfw::placeCopy({AT_FDCWD, suspend}, tracking);
}

// Leaves in the suspend file only the lines of `text`, through a side file.
// 0 or -errno.
[[nodiscard]] int rewriteSuspendFile(const std::string& suspend, const std::string& text) {
  std::string side = sideNameOf(suspend);
  ::unlink(side.c_str());
  qfw::AtomicFile rest(suspend, side, 0600);
  rest.keepTargetModeAndOwner();
  return rest.createWriteCommit(text);
}

// The tracking file being rebuilt by a resume: written beside the tracking
// file and renamed over it at the end, so an interrupted resume loses nothing.
// The existing file's mode and owner are kept.
class RebuiltTrackingFile {
 public:
  explicit RebuiltTrackingFile(const std::string& target) : file_(target, sideNameOf(target), 0644) {
    ::unlink(file_.sidePath().c_str());
    openError_ = file_.keepTargetModeAndOwner().create();
  }

  int openError() const { return openError_; }
  // Each resumed command once, in the order of the suspend file.
  void add(const std::string& path) {
    if (!added_.insert(path).second) return;
    text_ += path + "\n";
  }

  bool has(const std::string& path) const { return added_.count(path) != 0; }

  // Then every other command the tracking file lists that is not stale, in
  // the file's order: commands wrapped while suspended stay tracked.
  // Fails when the file cannot be read; the rebuild must not be used then.
  [[nodiscard]] int keepOthersWrapped(const RunContext& to) {
    try {
      for (const auto& entry : ReadTrackingFileInOrder(to))
        if (!IsStaleTrackingEntry(entry, to)) add(entry);
      return 0;
    } catch (const qfw::Base_Exception& e) {  // every exception of the family is one
      auto log = qfw::getLogger("cli.vxcontrol");
      QLOG(log, Error, "%s", e.what());
      return e.code() > 0 ? -e.code() : -EIO;  // a failure must not read as success
    }
  }

  [[nodiscard]] int commit() {
    int err = file_.write(text_);
    return err == 0 ? file_.commit() : err;
  }

 private:
  qfw::AtomicFile file_;
  int openError_ = 0;
  std::string text_;
  std::set<std::string> added_;
};

// Wraps again the tracked commands that were not suspended and whose
// wrapper a new program replaced, the new program moved aside. False when
// one of them could not be wrapped; it stays tracked.
bool wrapReplacedAgain(RebuiltTrackingFile& tracking, const std::set<std::string>& suspended, const RunContext& to) {
  std::vector<std::string> entries;
  try {
    entries = ReadTrackingFileInOrder(to);
  } catch (const QFWException&) {
    return true;  // the rebuild reads it again and says why it cannot
  }
  bool allDone = true;
  for (const auto& entry : entries) {
    if (suspended.count(entry) || tracking.has(entry) || !IsReplacedCommand(entry, to)) continue;
    if (EnableCommandAuditing(entry, to) == 0) {
      tracking.add(entry);
    } else {
      qfw::writeText(to.out, "Failed to resume auditing command " + entry + "\n");
      allDone = false;
    }
  }
  return allDone;
}

// Removes the suspend file, after the test hook has had its say.
[[nodiscard]] int removeSuspendFile(const std::string& file, const RunContext& to) {
  if (int err = fileChangeError(to.fileChangeHook, "unlink", file); err != 0) return err;
  return ::unlink(file.c_str()) == 0 ? 0 : -errno;
}

}  // namespace

int SuspendCommandAuditing(const RunContext& to) {
  const CommandAuditFiles& files = to.commandFiles;
  // Side files of interrupted runs go also when this run is refused.
  qfw::removeStaleSideFiles(files.trackingFile);
  qfw::removeStaleSideFiles(files.suspendFile);
  if (::access(files.suspendFile.c_str(), F_OK) == 0) {
    qfw::writeText(to.out, "Some commands are already suspended. Please resume first.\n");
    return 2;
  }
  bool empty;
  try {
    DropUnwrappedTrackingEntries(to);  // a stale entry must not be wrapped again by resume
    empty = ReadTrackingFile(to).empty();
  } catch (const QFWException& e) {
    fprintf(to.err, "%s\n", e.what());
    qfw::writeText(to.out, "Error to create suspend file.\n");
    return 2;
  }
  if (empty) {
    qfw::writeText(to.out, "Vexilor is not configured for per command auditing.\n");
    return 2;
  }
  if (copyToSuspendFile(files.trackingFile, files.suspendFile) != 0) {
    qfw::writeText(to.out, "Error to create suspend file.\n");
    return 2;
  }
  return DisableAllCommandAuditing(to);
}

int ReadSuspendFile(const RunContext& run, std::vector<std::string>& commands) {
  qfw::unique_file in = qfw::Fdopen(qfw::openForReading(run.commandFiles.suspendFile, qfw::Follow::Yes), "re");
  if (!in) return errno == ENOENT ? 0 : -errno;
  qfw::LineReader lines(in.get(), qfw::LineReader::LastLine::Keep);  // as a resume reads it
  std::string line;
  while (lines.next(line))
    if (!line.empty()) commands.push_back(line);
  return lines.failed() ? -lines.error() : 0;
}

int ResumeCommandAuditing(const RunContext& to) {
  auto log = qfw::getLogger("cli.vxcontrol");
  const CommandAuditFiles& files = to.commandFiles;
  qfw::removeStaleSideFiles(files.suspendFile);  // left by an interrupted rewrite
  if (::access(files.suspendFile.c_str(), F_OK) != 0) {
    qfw::writeText(to.out, "No audited command is being suspended.\n");
    return 2;
  }
  qfw::unique_file suspended = qfw::Fdopen(qfw::openForReading(files.suspendFile, qfw::Follow::Yes), "re");
  if (!suspended) return 2;
  RebuiltTrackingFile tracking(files.trackingFile);
  if (tracking.openError() != 0) return 2;

  TrackingFileBatch batch(to);  // a command found wrapped is looked up in the tracking file once
  RunContext batched = to;
  batched.trackingBatch = &batch;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  std::string failed;  // the lines of the commands not wrapped again
  std::set<std::string> resumed;  // every command of the suspend file
  // Whole lines; the last one counts also without its line feed.
  while ((length = getline(&line, &capacity, suspended.get())) > 0) {
    std::string path(line, static_cast<size_t>(length));
    if (path.back() == '\n') path.pop_back();
    if (path.empty()) continue;
    resumed.insert(path);
    if (EnableCommandAuditing(path, batched) != 0) {
      qfw::writeText(to.out, "Failed to resume auditing command " + path + "\n");
      failed += path + "\n";
    } else
      tracking.add(path);
  }
  free(line);
  suspended.reset();
  bool othersDone = wrapReplacedAgain(tracking, resumed, batched);

  // Without the others the old file, which every wrap appended to, is kept.
  int err = tracking.keepOthersWrapped(to);
  if (err == 0) err = tracking.commit();
  if (err != 0) QLOG(log, Error, "Unable to rewrite %s: %s", files.trackingFile.c_str(), strerror(-err));
  if (!failed.empty()) {
    // Those commands stay suspended, so that a later resume retries them;
    // if the file cannot be rewritten, all of it stays and is retried.
    if (int err = rewriteSuspendFile(files.suspendFile, failed); err != 0)
      fprintf(to.err, "Unable to rewrite %s: %s\n", files.suspendFile.c_str(), strerror(-err));
    return 2;
  }
  // The suspend file must go, or the next suspend is refused.
  if (int err = removeSuspendFile(files.suspendFile, to); err != 0) {
    fprintf(to.err, "Unable to remove %s: %s\n", files.suspendFile.c_str(), strerror(-err));
    return 2;
  }
  return othersDone ? 0 : 2;
}

}  // namespace vx::host
