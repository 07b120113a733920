// The NSS hook through the product's edit script, the purposely-disabled
// marker, and the cached direct reading of the passwd line.
#include "host/nss_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "host/file_ops.h"
#include "host/script_runner.h"
#include "qfw/atomic_file.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/mutex.h"
#include "qfw/path.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace vx::host {
namespace {

constexpr const char* kCliLogger = "cli.vxcontrol";
constexpr const char* kMarkerText = "This file marks vxcontrol purposely disabled NSS\n";
// Space, tab and colon separate the fields of an nsswitch line such as "passwd: files x".
constexpr const char* kDelimiters = " \t:";
constexpr size_t kFailureBuffer = 4096;

// The script's three modes: ask whether the module is active, add it, and revert it.
const std::vector<std::string> kTestArgs = {"--lib_name", kNssModuleName, "--is_nss_active"};
const std::vector<std::string> kHookArgs = {"--lib_name", kNssModuleName};
const std::vector<std::string> kUnhookArgs = {"--lib_name", kNssModuleName, "--do_revert"};

// Hooking, unhooking and the hooked test call this first. A missing configuration file therefore
// throws with its errno before any script runs.
void checkNsswitchExists(const RunContext& run) {
  const std::string& conf = run.nss.nsswitch;
  struct stat st;
  if (::stat(conf.c_str(), &st) != 0) {
    int err = errno;
    QFW_THROW(qfw::SystemException, err, "Configuration file %s error: %s", conf.c_str(), strerror(err));
  }
}

// strchr also finds the terminating NUL of kDelimiters, so '\0' is ruled out first; otherwise a
// NUL byte would count as a delimiter.
bool isDelimiter(char c) { return c != '\0' && std::strchr(kDelimiters, c) != nullptr; }

bool isCommentLine(const std::string& line) {
  size_t first = 0;
  while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
  // A blank or whitespace-only line is not a comment.
  return first < line.size() && line[first] == '#';
}

// Runs the hook or unhook of the script; a failure is recorded and thrown.
void runEditScript(const qfw::LoggerPtr& log, const char* function, const std::vector<std::string>& args,
                   const RunContext& run) {
  const std::string& script = run.nss.script;
  int rc = RunAutoEditScript(script, args);
  // Any nonzero result fails the step, including -1 for a script that could not run.
  if (rc != 0) {
    logAutoEditScriptExecFailure(log, function, script, args, static_cast<int>(args.size()));
    QFW_THROW(qfw::SystemException, rc, "execution of %s script failed: code=%d (%s)", script.c_str(), rc,
              AutoEditScriptResultText(rc));
  }
  QLOG(log, Debug, "%s: %s successful", function, script.c_str());
}

}  // namespace

const char* AutoEditScriptResultText(int code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Error";
    case 2: return "File is empty";
    default: return "Unknown";
  }
}

int RunAutoEditScript(const std::string& script, const std::vector<std::string>& args) {
  auto log = qfw::getLogger(kCliLogger);
  std::string display = script;
  for (const std::string& arg : args) display += " " + arg;

  struct stat st;
  if (::stat(script.c_str(), &st) != 0) {
    int err = errno;
    QLOG(log, Debug, "ERROR: execution of script %s failed: %d: %s", display.c_str(), 0, strerror(err));
    // errno is restored after logging so the caller sees the stat failure.
    errno = err;
    return -1;
  }
  pid_t pid = StartScript(script, args);
  int status = pid < 0 ? -1 : WaitForScript(pid);
  QLOG(log, Debug, "execution of script %s returns %d(%d)", display.c_str(), WIFEXITED(status) ? 1 : 0,
       WEXITSTATUS(status));
  // Nonzero low seven bits mean the script ended by a signal, not by exit. A failed start gives
  // status -1, whose low bits are 0x7f, so it also returns -1.
  if ((status & 0x7f) != 0) return -1;
  return WEXITSTATUS(status);
}

void logAutoEditScriptExecFailure(const qfw::LoggerPtr& log, const char* function, const std::string& script,
                                  const std::vector<std::string>& args, int count) {
  // Nothing is formatted unless Debug records are wanted.
  if (!log->wants(qfw::LogLevel::Debug)) return;
  // The text is cut at the end of its buffer, never written past it.
  char text[kFailureBuffer];
  int used = snprintf(text, sizeof text, "%s: script %s execution failed: ", function, script.c_str());
  size_t length = used < 0 ? 0 : std::min(static_cast<size_t>(used), sizeof text - 1);
  for (int i = 0; i < count && i < static_cast<int>(args.size()) && length < sizeof text - 1; ++i) {
    used = snprintf(text + length, sizeof text - length, "%s ", args[static_cast<size_t>(i)].c_str());
    // snprintf returns the length it wanted, so length is capped at 4095. Once the buffer is full,
    // the loop stops adding arguments.
    length = used < 0 ? length : std::min(length + static_cast<size_t>(used), sizeof text - 1);
  }
  QLOG(log, Debug, "%s", text);
}

bool IsKsagentInstalled(const RunContext& run) { return qfw::pathExists(run.nss.ksagent); }

bool IsNSSHooked(const RunContext& run) {
  auto log = qfw::getLogger(kCliLogger);
  checkNsswitchExists(run);
  const std::string& script = run.nss.script;
  int rc = RunAutoEditScript(script, kTestArgs);
  QLOG(log, Debug, "%s: %s returned status %d(%s))", "IsNSSHooked", script.c_str(), rc, rc == 0 ? "hooked" : "unhooked");
  // 1 (not listed) and 2 (empty file) answer "not hooked"; a script that
  // could not run, was killed or failed otherwise has not answered at all.
  if (rc != 0 && rc != 1 && rc != 2) {
    logAutoEditScriptExecFailure(log, "IsNSSHooked", script, kTestArgs, static_cast<int>(kTestArgs.size()));
    QFW_THROW(qfw::SystemException, rc, "execution of %s script failed: code=%d (%s)", script.c_str(), rc,
              AutoEditScriptResultText(rc));
  }
  return rc == 0;
}

void HookByNSS(const RunContext& run) {
  auto log = qfw::getLogger(kCliLogger);
  checkNsswitchExists(run);
  // Hooking an already hooked system throws before the script runs again.
  if (IsNSSHooked(run)) QFW_THROW(qfw::AlreadyException, 0, "Vexilor has already been enabled");
  runEditScript(log, "HookByNSS", kHookArgs, run);
}

void UnhookNSS(const RunContext& run) {
  auto log = qfw::getLogger(kCliLogger);
  checkNsswitchExists(run);
  // Likewise, unhooking requires the module to be hooked now.
  if (!IsNSSHooked(run)) QFW_THROW(qfw::NotFoundException, 0, "Vexilor is not yet enabled");
  runEditScript(log, "UnhookNSS", kUnhookArgs, run);
}

void HookByNSSIfAgentInstalled(const RunContext& run) {
  // Without the agent nothing is done and nothing is thrown.
  if (IsKsagentInstalled(run)) HookByNSS(run);
}

void UnhookNSSIfAgentInstalled(const RunContext& run) {
  if (IsKsagentInstalled(run)) UnhookNSS(run);
}

void MarkHook(const qfw::LoggerPtr& log, const RunContext& run) {
  const std::string& marker = run.nss.marker;
  // A marker that cannot be removed, including one already absent, is only logged.
  if (::remove(marker.c_str()) != 0)
    QLOG(log, Debug, "Unable to remove NSS marker %s (errno=%d %s)", marker.c_str(), errno, strerror(errno));
}

void MarkUnhook(const qfw::LoggerPtr& log, const RunContext& run) {
  const std::string& marker = run.nss.marker;
  // Replaced whole through a synced side file: a link planted at the marker
  // is replaced, never written through.
  qfw::removeStaleSideFiles(marker);
  qfw::AtomicFile file(marker, qfw::sideFileName(marker), 0600);
  int err = file.create();
  // Only a failure to set the mode is tolerated; a failure at any other step of create is thrown
  // below.
  if (err != 0 && file.failedStep() == qfw::AtomicFile::Step::Mode) {
    // The side file was made with at most 0600: the marker is still written.
    QLOG(log, Debug, "Unable to set NSS marker %s permission (errno=%d %s)", marker.c_str(), -err, strerror(-err));
    err = 0;
  }
  // Write and commit run only while no earlier step failed. err holds a negative errno, hence -err
  // in the messages.
  if (err == 0) err = file.write(kMarkerText);
  if (err == 0) err = file.commit();
  if (err == 0) return;
  // Without the marker the disable would report success without recording
  // that NSS was disabled on purpose.
  QFW_THROW_ERRNO(qfw::IOException, -err, "Unable to write NSS marker %s", marker.c_str());
}

bool PasswdLineListsModule(const std::string& line) {
  size_t first = line.find_first_not_of(kDelimiters);
  // After leading delimiters the line must start with "passwd:". "  passwd: files" qualifies;
  // "group: files" does not.
  if (first == std::string::npos || line.compare(first, 7, "passwd:") != 0) return false;
  const size_t nameLength = std::strlen(kNssModuleName);
  for (size_t at = line.find(kNssModuleName); at != std::string::npos; at = line.find(kNssModuleName, at + nameLength)) {
    size_t end = at + nameLength;
    // A hit counts only as a whole field. With module name m, "passwd: files m" matches but
    // "passwd: files mx" does not, and the search resumes after each partial hit.
    if (at > 0 && isDelimiter(line[at - 1]) && (end == line.size() || isDelimiter(line[end]))) return true;
  }
  return false;
}

bool IsLibInNsswitchPasswd(bool force, const RunContext& run) {
  PasswdLineCache& cache = *run.passwdLineCache;
  // The cache is shared through run, so reads and updates are serialised by its mutex.
  qfw::Lock lock(cache.mutex);
  const std::string& conf = run.nss.nsswitch;
  struct stat st;
  // When the file cannot be stat'd, the answer is false and the cache is left as it was.
  if (::stat(conf.c_str(), &st) != 0) return false;
  // The file is reread only when its mtime changed or force is set. A change within the same
  // second keeps the old answer.
  if (st.st_mtime == cache.mtime && !force) return cache.result;

  bool result = false;
  // Links to the configuration are followed. The loop below runs only while in holds an open file.
  qfw::unique_file in = qfw::Fdopen(qfw::openForReading(conf, qfw::Follow::Yes), "re");
  std::string line;
  while (!result && in && ReadLine(in.get(), line)) {
    // Without the agent every line is skipped, so the answer is false.
    if (isCommentLine(line) || !IsKsagentInstalled(run)) continue;
    result = PasswdLineListsModule(line);
  }
  // The answer is cached for this mtime even when the file could not be opened.
  cache.mtime = st.st_mtime;
  cache.result = result;
  return result;
}

}  // namespace vx::host
