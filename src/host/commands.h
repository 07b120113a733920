// Per-command auditing: wrapping a command behind a link to the product shell,
// undoing it, disabling all of them, and the tracking file of wrapped commands.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/run_context.h"

namespace vx::host {

inline constexpr const char* kProductCommandWrappers[] = {"/usr/share/quorvaneks/bin/qvxexec",
                                                          "/usr/share/quorvaneks/bin/qksexec"};
inline constexpr const char* kProductLibexecDir = "/usr/share/quorvaneks/libexec/";
inline constexpr const char* kLegacyLinkPrefix = "/usr/bin/vxsh";

// How a path stands for the disable flows, tested in this order.
enum class CommandDisableState {
  Missing,                    // stat fails
  Audited,                    // the path is (one link level) the product shell, or legacy mode
  AuditedThroughResolution,   // only the fully resolved path is the product shell
  NotAudited,
};
CommandDisableState commandDisableState(const std::string& path, bool legacy, const RunContext& to);

// Flow of -e -c PATH: refusals, wrap, event 0 or 1. Returns 0 or 2.
int EnableCommandAuditing(const std::string& path, const RunContext& to);
// Refuses product components, links and product wrappers, then wraps; all
// texts on `to.out`. `reason` is set on every refusal or failure.
bool CheckAndWrapCommand(const std::string& path, std::string& reason, const RunContext& to);
// Lists the command in the tracking file, moves it aside and links the
// product shell copy in its place; never leaves the command path missing
// (except where hard links are impossible). A command a package owns is
// diverted to its moved-aside name.
bool WrapCommand(const std::string& path, const RunContext& to);
// Puts the moved-aside program back and removes the command's diversion; a
// wrapper whose program is gone is removed. With `legacy` set, restores a
// legacy per-user shell link instead.
bool UnwrapCommand(const std::string& path, bool legacy, const RunContext& to);
// Removes the moved-aside name of an unwrapped command when it is a second
// name of the command itself, as a wrap killed after its hard link leaves
// it: after a later upgrade of the command it would be an old copy of the
// program. Also removes the diversion of an unwrapped command that an
// interrupted wrap or unwrap left. False, reported on to.err, when either
// cannot be removed.
bool DropSecondNameAside(const std::string& command, const RunContext& to);
// A command that is a regular file with something at its moved-aside name:
// its wrapper was replaced by a new program (a package upgrade, a hand
// `mv`), or a wrap was killed after its hard link. While tracked, it is the
// tool's: a wrap moves the new program aside over the old one.
bool IsReplacedCommand(const std::string& path, const RunContext& to);
enum class ReplacedCommand { No, Forgotten, Failed };
// Ends the tracking of a tracked replaced command, which is unaudited
// already: removes what is at its moved-aside name (an old copy of the
// program, or a second name of it) and drops its entry. No: not tracked or
// not replaced, nothing done. Failures are reported on to.err.
ReplacedCommand ForgetReplacedCommand(const std::string& path, const RunContext& to);
// A stale entry: its command is not wrapped and has nothing at its
// moved-aside name. The rewrites of the tracking file drop stale entries.
bool IsStaleTrackingEntry(const std::string& entry, const RunContext& to);
// Unwraps every valid shell and tracked command. Returns false when some
// unwrap failed.
bool DisableListedCommands(bool legacy, const RunContext& to);
// Flow of -d -a: events 100/101 per tracked path. Returns 0 or 2.
int DisableAllCommandAuditing(const RunContext& to);

// While a run context names one (RunContext::trackingBatch), the steps given
// that context collect their removals from the tracking file in it instead
// of rewriting the file for each command, and commit() writes them at once.
// Until then the file keeps its old entries: a superset of the commands still
// wrapped, whose stale entries the next rewrite prunes, so a kill loses no
// entry of a wrapped command. A batch with no removals needs no commit.
class TrackingFileBatch {
 public:
  explicit TrackingFileBatch(const RunContext& to);  // failed removals reported on to.err
  TrackingFileBatch(const TrackingFileBatch&) = delete;
  TrackingFileBatch& operator=(const TrackingFileBatch&) = delete;

  // Rewrites the file without the removed entries and without stale
  // entries, when there is any to drop. On failure each removal
  // is reported as a failed one and false is returned.
  bool commit();

  void remove(const std::string& entry, const std::string& named);
  void added(const std::string& entry) { tracked().insert(entry); }
  bool isTracked(const std::string& entry) { return tracked().count(entry) != 0; }

 private:
  std::set<std::string>& tracked();

  RunContext to_;
  std::vector<std::pair<std::string, std::string>> removed_;  // entry, name used in messages
  std::set<std::string> tracked_;
  bool trackedRead_ = false;
};

// Throw qfw::IOException, also when the tracking file is a symbolic link.
void AddToTrackingFile(const std::string& path, const RunContext& to);
void RemoveFromTrackingFile(const std::string& path, const RunContext& to);
// Rewrites the tracking file without its stale entries (left by an
// interrupted or failed run); nothing is written when there is none.
void DropUnwrappedTrackingEntries(const RunContext& to);
// Sorted and without duplicates; empty when there is no tracking file.
// Throws qfw::IOException when it cannot be opened or read.
std::vector<std::string> ReadTrackingFile(const RunContext& to);
// The entries as the file lists them, duplicates included.
std::vector<std::string> ReadTrackingFileInOrder(const RunContext& to);

}  // namespace vx::host
