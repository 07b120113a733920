// What one run of the tool works with, built once by the front end and
// passed down to the flows instead of being reached through globals: where
// messages go, whether the verbose ones are added, the configuration and the
// files the run works on (per-command auditing, the NSS hook, the shell
// list). Unit tests build their own, with memory streams and files in a
// temporary folder.
#pragma once

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qfw/mutex.h"

class CProperties2;

namespace vx::host {

class TrackingFileBatch;

// Called before every file-changing system call of the wrap, unwrap and
// tracking operations with the call's name ("link", "symlink", "rename",
// "unlink", "open") and the path it changes. Returning non-zero makes that
// call fail with that errno value without being made. Unit tests use it to
// inject failures and to kill the process at each step.
using FileChangeHook = int (*)(const char* call, const std::string& path);
/// Gives the hook, when there is one, its say: 0 when the call may be made, else -errno it fails with.
[[nodiscard]] int fileChangeError(FileChangeHook hook, const char* call, const std::string& path);

inline constexpr const char* kTrackingFile = "/etc/quorvanevx/audited.lst";
inline constexpr const char* kSuspendFile = "/etc/quorvanevx/audited.spd";

inline constexpr const char* kEtcShells = "/etc/shells";
inline constexpr const char* kProductShell = "/bin/quorvanevx";
inline constexpr const char* kNsswitchConf = "/etc/nsswitch.conf";
inline constexpr const char* kNssEditScript = "/usr/share/quorvaneks/scripts/vx/autoedit_default_nss.pl";
inline constexpr const char* kKsagentPath = "/usr/sbin/ksagent";
inline constexpr const char* kNssMarkerFile = "/var/quorvanevx/NSSPurposelyInactivated";

// The files of the NSS hook.
struct NssHookPaths {
  std::string nsswitch = kNsswitchConf;
  std::string script = kNssEditScript;
  std::string ksagent = kKsagentPath;
  std::string marker = kNssMarkerFile;
};

// The last direct reading of nsswitch.conf's passwd line, kept by the file's
// modification time so repeated questions during one run read it once.
struct PasswdLineCache {
  qfw::Mutex mutex;
  time_t mtime = 0;
  bool result = false;
};

// The owners the package database gave during one run, so that the reports
// and the drift scan that ask about the same commands read it once.
struct PackageOwnerCache {
  qfw::Mutex mutex;
  std::set<std::string> asked;                   // the names asked about
  std::map<std::string, std::string> packageOf;  // those a package owns, with its name
};

// The files the per-command operations work on.
struct CommandAuditFiles {
  std::string trackingFile = kTrackingFile;
  std::string suspendFile = kSuspendFile;
  std::string shellCopySource = "/usr/share/quorvaneks/bin/qvxsh";
  // Where wrapped commands missing from the tracking file are looked for,
  // besides the folders of the tracked and suspended commands.
  std::vector<std::string> commandFolders = {"/bin",      "/sbin",          "/usr/bin",
                                             "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};
};

// The package manager's programs, asked which package owns a command and
// told to divert it; on a host without them nothing is asked. Its database
// (diversions, file lists) is read directly where it can be, the programs
// asked where it cannot.
struct PackageTools {
  std::string query = "/usr/bin/dpkg-query";
  std::string divert = "/usr/bin/dpkg-divert";
  std::string admin = "/var/lib/dpkg";
};

// Where root runs keep answers between runs (kept_file.h); an empty path:
// nowhere. Runs that may not store them only read them.
inline constexpr const char* kKeptFolder = "/var/cache/vxcontrol";
struct KeptFiles {
  std::string packageOwners{};   // the owners the package database's file lists give
  std::string commandFolders{};  // what the command folders hold that the drift scan looks at
  bool store = true;
  // What is read is kept only when it has not changed for this long: file
  // times move in clock ticks (on some file systems in whole seconds), so a
  // change just after another may not show in them.
  long long stillForSeconds = 2;
  /// Whether something that last changed at `changed` (seconds since the epoch) is kept.
  bool stillSince(long long changed) const { return std::time(nullptr) - changed >= stillForSeconds; }
  /// The files of a real host.
  static KeptFiles onHost() {
    return {std::string(kKeptFolder) + "/package-owners", std::string(kKeptFolder) + "/command-folders"};
  }
};

struct RunContext {
  FILE* out = stdout;                     // progress and refusals meant for the operator
  FILE* err = stderr;                     // failures
  bool verbose = false;                   // -V: also what was skipped and what was done
  CProperties2* configuration = nullptr;  // the configuration file as loaded for this run
  CommandAuditFiles commandFiles{};
  NssHookPaths nss{};
  // Shared by the copies a walk makes, so they all answer from one reading.
  std::shared_ptr<PasswdLineCache> passwdLineCache = std::make_shared<PasswdLineCache>();
  std::shared_ptr<PackageOwnerCache> packageOwnerCache = std::make_shared<PackageOwnerCache>();
  std::string shellList = kEtcShells;        // the host's list of login shells
  std::string productShell = kProductShell;  // the product's login shell, listed while sessions are audited
  PackageTools packageTools{};
  KeptFiles kept{};
  TrackingFileBatch* trackingBatch = nullptr;  // collects tracking-file changes during a walk over many commands
  FileChangeHook fileChangeHook = nullptr;     // unit tests only

  /// The configuration; without one, the shared instance (library use, unit tests).
  CProperties2& config() const;
};

}  // namespace vx::host
