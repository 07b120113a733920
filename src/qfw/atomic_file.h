// Atomic replacement of a file: new content goes to a side file beside the
// target, is made durable, and only then takes the target's name.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qfw/unique_fd.h"

namespace qfw {

// Called before each name-changing system call ("open" with the side file,
// "rename" or "link" with the target); a non-zero result fails that call
// with that errno value without making it. Lets tests inject faults.
using ChangeHook = std::function<int(const char* call, const std::string& path)>;

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Contract:
// - create() makes the side file exclusively (O_EXCL|O_NOFOLLOW|O_CLOEXEC)
//   under `side`, or under a unique name when `side` ends in "XXXXXX"; it
//   gets exactly `mode` (the umask does not narrow it) and, when set,
//   the owner. After a failure at Step::Mode or Step::Owner the side file
//   is open, and may still be written and committed.
// - write()/copyFrom() fill it; commit() fsyncs it, closes it (checked),
//   renames it over the target (Install::Replace) or links it to the target
//   (Install::Create: fails with EEXIST when the target exists, never
//   replacing anything), and fsyncs the directory.
// - Every step returns 0, or -errno on failure, and failedStep() then
//   names the step. A side file that was not committed is removed by the
//   destructor (or by abandon()); the target is touched only by the rename
//   or link of commit().
// - After in(dir), target and side are names in the open folder `dir`,
//   which must outlive the object (a side ending in "XXXXXX" is then taken
//   as it is): every call is made relative to it, so a folder renamed
//   meanwhile changes nothing else, and the hook is given those names.
class AtomicFile {
 public:
  enum class Install { Replace, Create };
  enum class Step { None, Source, Create, Mode, Owner, Write, Sync, Close, Install, SyncDirectory };
  // A mode that stands for "the permission bits of the source" in copyFromFile().
  static constexpr mode_t kSourceMode = static_cast<mode_t>(-1);
  AtomicFile(std::string target, std::string side, mode_t mode = 0644);
  // Settings, before create().
  AtomicFile& owner(FileOwner owner) {
    owner_ = owner;
    return *this;
  }
  // An existing regular file at the target lends its mode and owner instead.
  AtomicFile& keepTargetModeAndOwner();
  AtomicFile& installBy(Install install) {
    install_ = install;
    return *this;
  }
  AtomicFile& hook(ChangeHook hook) {
    hook_ = std::move(hook);
    return *this;
  }
  AtomicFile& in(int dir) {
    dir_ = dir;
    return *this;
  }
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  [[nodiscard]] int create();
  [[nodiscard]] int write(std::string_view data);
  // Copies `size` bytes from `source` (from its current offset) in large
  // pieces; a source that ends early fails with -EIO.
  [[nodiscard]] int copyFrom(int source, off_t size);
  // Opens `source` (Step::Source on failure; following links, but never a
  // FIFO or anything else that is not a regular file), creates the side
  // file and copies the whole source into it; commit() is left to the caller.
  [[nodiscard]] int copyFromFile(const std::string& source);
  [[nodiscard]] int commit();
  // create(), write(content) and commit(): the first failure's -errno, or 0.
  [[nodiscard]] int createWriteCommit(std::string_view content);
  // Removes the side file now (keeps errno).
  void abandon();

  const std::string& target() const { return target_; }
  const std::string& sidePath() const { return side_; }
  int fd() const { return fd_.get(); }
  Step failedStep() const { return failed_; }

 private:
  int fail(Step step, int err);
  int hookError(const char* call, const std::string& path);

  int syncFolder();

  std::string target_;
  std::string side_;
  int dir_ = AT_FDCWD;
  mode_t mode_;
  std::optional<FileOwner> owner_;
  Install install_ = Install::Replace;
  ChangeHook hook_;
  unique_fd fd_;
  bool created_ = false;
  bool committed_ = false;
  Step failed_ = Step::None;
};

// Copies `size` bytes between descriptors in large pieces (copy_file_range,
// with read/write where the kernel cannot); 0 or -errno. A source that ends
// early gives -EIO.
[[nodiscard]] int copyBytes(int from, int to, off_t size);

// The tool's side-file names for `target`: the target and ".vxnew", then
// our process id for content rewritten beside it (sideFileName), nothing
// more for a copy or link placed over it (placementSideName, see
// placement.h). Runs hold the tool's lock, so a placement needs no unique
// name, and what a killed one left is found without listing the folder.
std::string sideFileName(const std::string& target);
std::string placementSideName(const std::string& target);

// Removes side files that interrupted runs left beside `target`: regular
// files and links named the target's base name, `tag`, then the tail.
// Folders and anything else are never removed. Returns how many were removed.
enum class SideTail {
  ProcessIdOrNone,  // the tool's own names: a process id other than ours, or nothing (a placement's)
  ProcessId,        // a process id other than ours
  Unique,           // any six characters
  None,             // nothing more: that one name, removed without listing the folder
};
int removeStaleSideFiles(const std::string& target, std::string_view tag = ".vxnew",
                         SideTail tail = SideTail::ProcessIdOrNone);
// The same beside the entry `name` of the open folder `dir` (AT_FDCWD:
// `name` is a path).
int removeStaleSideFilesAt(int dir, const std::string& name, std::string_view tag = ".vxnew",
                           SideTail tail = SideTail::ProcessIdOrNone);
// Whether the folder entry `entry` is named as such a side file of `name`
// (its base name): what the removal above removes, given the entry is a
// regular file or a link.
bool isStaleSideName(std::string_view entry, std::string_view name, std::string_view tag = ".vxnew",
                     SideTail tail = SideTail::ProcessIdOrNone);

// fsync of the directory that holds `path`; 0 or -errno.
[[nodiscard]] int fsyncDirectoryOf(const std::string& path);
// fsync of an existing file by name; 0 or -errno.
[[nodiscard]] int fsyncFile(const std::string& path);

}  // namespace qfw
