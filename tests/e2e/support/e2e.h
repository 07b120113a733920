// Helpers for end-to-end scenarios inside the sandbox: run programs (as root
// or as a user), touch files, read the captured syslog and audit-trail events.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vx::e2e {

// File the sandbox's syslog catcher appends every record to, one per line.
inline constexpr const char* kSyslogFile = "/var/log/sandbox-syslog.log";

// True in the sanitizer build (the scenarios and the programs they run are
// built alike): programs run slower and their runtime makes calls of its own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// True when running inside a sandbox started by tests/sandbox/vx-sandbox:
// VX_SANDBOX=1, the launcher's marker file, and an overlay root.
bool insideSandbox();

// ---- running programs

struct RunOptions {
  std::string user;                    // empty: stay root; else run as this user
  std::optional<std::string> input;    // text fed on stdin; none: stdin is /dev/null
  std::vector<std::string> env;        // extra "NAME=value" entries (override)
  std::string cwd;                     // empty: "/" (or the user's home)
  std::chrono::seconds timeout{60};    // the program is killed after this
};

struct RunResult {
  int status = -1;       // exit status; 128 + signal when killed by a signal
  int signal = 0;        // the signal that ended it, else 0
  bool timedOut = false;
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs argv[0] (looked up in PATH) with the arguments; never throws for a
// failing program. A program that cannot be started gives status 127.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
// Same as run() with options.user = user.
RunResult runAs(const std::string& user, const std::vector<std::string>& argv, RunOptions options = {});
// Runs "/bin/sh -c script".
RunResult shell(const std::string& script, const RunOptions& options = {});

// A program left running in the background (a daemon of a scenario). Its
// stdout and stderr go to logFile. The destructor kills it if still running;
// whatever is left when the case ends dies with the sandbox anyway.
class Background {
 public:
  Background() = default;
  Background(Background&& other) noexcept;
  Background& operator=(Background&& other) noexcept;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  pid_t pid() const { return pid_; }
  bool running();                       // not yet exited
  // Sends sig and waits up to timeout for the exit (then SIGKILL); returns
  // the exit status as RunResult::status does.
  int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string log() const;              // what it wrote so far
  const std::string& logFile() const { return logFile_; }

 private:
  friend Background start(const std::vector<std::string>&, const RunOptions&, const std::string&);
  pid_t pid_ = -1;
  int status_ = -1;
  std::string logFile_;
};

// Starts argv in the background (as options.user when set; options.input and
// timeout are not used). logFile defaults to /tmp/<program>.<pid>.log.
Background start(const std::vector<std::string>& argv, const RunOptions& options = {},
                 const std::string& logFile = "");

// Waits until path exists (lstat); false after the timeout.
bool waitForPath(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The first child of `parent` (a program started under strace, say), waiting
// for it up to the timeout; -1 when there is none.
pid_t childOf(pid_t parent, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// ---- users

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};
// Creates the user (with home directory and /bin/bash as shell) unless it
// exists; returns its entry.
User createUser(const std::string& name);

// ---- files (all throw std::runtime_error on failure, except the queries)

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path, mode_t mode = 0755);
void removeAll(const std::string& path);
bool exists(const std::string& path);  // lstat() succeeds: links count
std::optional<struct stat> statPath(const std::string& path);   // follows links
std::optional<struct stat> lstatPath(const std::string& path);  // does not
std::string readLink(const std::string& path);                  // "" if no link
std::vector<std::string> lines(const std::string& text);        // split on '\n'

// ---- syslog and audit trail

// All records captured so far, in order.
std::vector<std::string> syslogRecords();
// Waits until a record containing text is captured; returns it, or nullopt
// after the timeout.
std::optional<std::string> waitForSyslog(const std::string& text,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One audit-trail event as the audit-trail library logs it: a syslog record
// whose text is a one-line JSON object.
struct AuditEvent {
  std::string product;
  std::string category;
  long id = -1;
  std::string user;
  long pid = -1;
  std::vector<std::string> parameters;
  std::string record;  // the whole syslog record
};
// Parses the JSON object starting at the first `{"product":` of a record;
// nullopt when there is none or it is malformed.
std::optional<AuditEvent> parseAuditEvent(const std::string& record);
// Every audit-trail event captured so far, in order.
std::vector<AuditEvent> auditEvents();
// Waits until at least count events are captured; returns all of them
// (possibly fewer than count after the timeout).
std::vector<AuditEvent> waitForAuditEvents(size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vx::e2e
