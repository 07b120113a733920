// Drift: where the host no longer matches what the tool recorded (the
// tracking and suspend files, the shell list, the NSS marker), found
// read-only, with what a repair would do about each finding.
#pragma once

#include <string>
#include <vector>

#include "host/run_context.h"

namespace vx::host {

// The codes of the findings: stable kebab-case identifiers that scripts may
// key on. A code is never reworded or reused for another finding; a new kind
// of finding gets a new code.
namespace drift {
inline constexpr const char* kTrackedNotWrapped = "tracked-not-wrapped";  // a new program at a tracked command
inline constexpr const char* kTrackedStale = "tracked-stale";  // tracked, unwrapped, nothing moved aside
inline constexpr const char* kTrackedMissing = "tracked-missing";         // tracked, and nothing at its path
inline constexpr const char* kProgramAsideOnly = "program-aside-only";    // only the moved-aside program is left
inline constexpr const char* kWrappedNotTracked = "wrapped-not-tracked";  // a wrap the tracking file lost
inline constexpr const char* kWrapperWithoutProgram = "wrapper-without-program";  // its moved-aside program is gone
inline constexpr const char* kSecondNameAside = "second-name-aside";   // the moved-aside name is the command itself
inline constexpr const char* kOldProgramAside = "old-program-aside";   // an old program beside an unwrapped command
inline constexpr const char* kSuspendedWrapped = "suspended-wrapped";  // suspended, yet wrapped
inline constexpr const char* kSideFile = "side-file";                  // left by an interrupted run
// Where the package manager is installed:
inline constexpr const char* kDiversionMissing = "diversion-missing";  // a wrapped command a package owns, not diverted
inline constexpr const char* kDiversionLeft = "diversion-left";  // diverted, yet neither wrapped nor tracked
// While sessions are audited (see FindDrift):
inline constexpr const char* kProductShellUnlisted = "product-shell-unlisted";
inline constexpr const char* kProductShellMissing = "product-shell-missing";  // or not executable
inline constexpr const char* kTwinShellMissing = "twin-shell-missing";
inline constexpr const char* kTwinShellUnlisted = "twin-shell-unlisted";
inline constexpr const char* kNssModuleMissing = "nss-module-missing";  // on a host with the directory agent
// While the purposely-disabled marker says sessions are off:
inline constexpr const char* kNssModuleWhileDisabled = "nss-module-while-disabled";
// While sessions are audited or some command is tracked or suspended:
inline constexpr const char* kFallbackShellMissing = "fallback-shell-missing";  // or not executable
// Always:
inline constexpr const char* kConfigurationIgnored = "configuration-ignored";  // the repair text says why
}  // namespace drift

struct DriftFinding {
  std::string code;    // one of the codes above
  std::string path;    // the file it is about
  std::string repair;  // what a repair would do, one short sentence
  bool operator==(const DriftFinding&) const = default;
};

struct DriftReport {
  std::vector<DriftFinding> findings;  // sorted by path, then code
  std::vector<std::string> unchecked;  // what could not be checked, each "<path>: <why>"
  /// The host matches the records, as far as it could be told.
  bool matches() const { return findings.empty() && unchecked.empty(); }
};

/// Compares the host with what the files of `run` record. Commands: those the
/// tracking and suspend files list, and what is in their folders and in
/// run.commandFiles.commandFolders, with the side files interrupted runs
/// leave there and beside the files the tool writes. Diversions: a wrapped
/// command a package owns (not suspended) has a local diversion to its
/// moved-aside name, and no command neither wrapped nor tracked has one.
/// Sessions: audited when
/// the purposely-disabled marker is absent and the product shell is listed
/// or the module is in the passwd line; then every valid shell has a listed
/// twin, the product shell is listed and runs, and on a host with the
/// directory agent the module is in the passwd line. The fallback shell (at
/// the configured path) runs wherever the tool has recorded something. The
/// run's configuration file, when there is one, is in use. Changes nothing.
DriftReport FindDrift(const RunContext& run);

}  // namespace vx::host
