// Running a program for a scenario: fork, optionally drop to a user, exec,
// feed stdin and collect stdout/stderr without deadlocking on full pipes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "e2e.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

// The process's own environment, which environmentFor copies as the base of the child's
// environment.
extern char** environ;

namespace vx::e2e {
namespace {

// Each end closes itself when its holder is reset or destroyed, and run resets each end as soon as
// the parent no longer needs it.
struct Pipe {
  qfw::unique_fd read, write;
};

Pipe makePipe() {
  int fds[2];
  // O_CLOEXEC keeps every pipe end out of the executed program except those that dup2 places on 0,
  // 1 and 2, because dup2 clears close-on-exec on its target.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
  return {qfw::unique_fd(fds[0]), qfw::unique_fd(fds[1])};
}

// With drop false the program runs as the caller, and the other fields stay unset.
struct Identity {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home;
};

Identity lookUp(const std::string& user) {
  Identity id;
  // An empty user name means no change of identity.
  if (user.empty()) return id;
  struct passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no such user: " + user);
  id.drop = true;
  id.uid = pw->pw_uid;
  id.gid = pw->pw_gid;
  // The fields are copied out because getpwnam returns storage that the next lookup may overwrite.
  id.name = pw->pw_name;
  id.home = pw->pw_dir;
  return id;
}

// The text before the first '=', or the whole entry when it has none: "HOME=/root" gives "HOME".
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The caller's environment, then the user's HOME/USER/LOGNAME, then extra;
// a later entry replaces an earlier one of the same name.
std::vector<std::string> environmentFor(const Identity& id, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<std::string> set;
  if (id.drop) set = {"HOME=" + id.home, "USER=" + id.name, "LOGNAME=" + id.name};
  set.insert(set.end(), extra.begin(), extra.end());
  for (const auto& entry : set) {
    // Every entry with the same name is removed before the new one is appended, so a replaced
    // variable moves to the end. With HOME=/root inherited and a user whose home is /home/u, only
    // HOME=/home/u remains, and an extra HOME=/x would in turn replace that.
    std::erase_if(env, [&](const std::string& e) { return nameOf(e) == nameOf(entry); });
    env.push_back(entry);
  }
  return env;
}

// Child side after fork: only async-signal-safe calls until exec.
[[noreturn]] void execChild(char* const* argv, char* const* envp, const Identity& id, const char* cwd, int in,
                            int out, int err) {
  // The standard streams are set first, while the child still has the caller's rights; a failure
  // ends the child with 127, the same status as a failed exec.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
  if (id.drop) {
    // initgroups and setgid must come before setuid, because once the user ID is no longer root
    // the process can no longer change its groups.
    if (::initgroups(id.name.c_str(), id.gid) != 0 || ::setgid(id.gid) != 0 || ::setuid(id.uid) != 0) {
      // The message is a static array written with write, so nothing is allocated after fork.
      static const char msg[] = "e2e: cannot drop privileges\n";
      (void)!::write(2, msg, sizeof msg - 1);
      _exit(127);
    }
  }
  // When the directory cannot be entered, the program starts in / instead.
  if (::chdir(cwd) != 0) (void)!::chdir("/");
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives both fork and exec, so any signal the test process blocks would
  // otherwise stay blocked in the program.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvpe(argv[0], argv, envp);
  static const char msg[] = "e2e: cannot execute the program\n";
  (void)!::write(2, msg, sizeof msg - 1);
  _exit(127);
}

// With non-blocking ends, pump moves only what fits or what is there after poll reports readiness,
// and treats EAGAIN as nothing done.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

using Clock = std::chrono::steady_clock;

// How long output is still collected after the program ended, when a
// process it left behind (a daemon) keeps its stdout or stderr open.
constexpr std::chrono::milliseconds kDrainAfterExit{200};

// Feeds stdin and collects stdout/stderr until the program has ended and
// both outputs are closed (or kDrainAfterExit passed). Returns false, with
// the program still running, when the deadline passes first.
bool pump(pid_t pid, int& status, qfw::unique_fd& in, const std::string& input, qfw::unique_fd& out,
          qfw::unique_fd& err, RunResult& result, Clock::time_point deadline) {
  size_t written = 0;
  // With no bytes to send, stdin is closed at once, so the program reads end of file instead of
  // waiting.
  if (in && input.empty()) in.reset();
  char buffer[8192];
  bool exited = false;
  Clock::time_point stopReading{};
  for (;;) {
    // The child is reaped at most once; after that, status holds its wait status and output is
    // read only until stopReading.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      stopReading = Clock::now() + kDrainAfterExit;
    }
    // For example, if the program exits at time t while a daemon it started keeps stdout open, the
    // loop still returns at t plus 200 ms with what it has read.
    if (exited && ((!out && !err) || Clock::now() >= stopReading)) return true;
    // The deadline applies only while the program runs; after it exits, only the drain limit ends
    // the loop.
    if (!exited && Clock::now() >= deadline) return false;

    pollfd fds[3];
    int n = 0;
    // An index stays -1 for a closed stream, so that stream is neither polled nor handled below.
    int idxIn = -1, idxOut = -1, idxErr = -1;
    if (in) { idxIn = n; fds[n++] = {in.get(), POLLOUT, 0}; }
    if (out) { idxOut = n; fds[n++] = {out.get(), POLLIN, 0}; }
    if (err) { idxErr = n; fds[n++] = {err.get(), POLLIN, 0}; }
    // Short waits: the end of the program is noticed by polling waitpid.
    int rc = ::poll(fds, n, (out || err) ? 50 : 5);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw std::runtime_error(std::string("poll: ") + strerror(errno));
    // Any revents counts, POLLERR included, so a stdin whose reader is gone gets one more write,
    // which fails with EPIPE because SIGPIPE is ignored, and is then closed.
    if (idxIn >= 0 && fds[idxIn].revents) {
      ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in.reset();  // reader went away
      if (written == input.size()) in.reset();
    }
    // At most 8192 bytes per stream are read each round; end of file or a hard error closes the
    // stream, which drops it from later polls.
    auto drain = [&](int idx, qfw::unique_fd& fd, std::string& into) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
      if (r > 0) into.append(buffer, static_cast<size_t>(r));
      else if (r == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
    };
    drain(idxOut, out, result.out);
    drain(idxErr, err, result.err);
  }
}

// Everything the child needs, prepared before fork.
struct Launch {
  // Everything is built before fork, so the child only passes ready pointers to exec; argv points
  // into the caller's argument strings and envp into env.
  Identity id;
  std::vector<std::string> env;
  std::vector<char*> argv, envp;
  std::string cwd;

  Launch(const std::vector<std::string>& args, const RunOptions& options)
      : id(lookUp(options.user)), env(environmentFor(id, options.env)) {
    if (args.empty()) throw std::invalid_argument("run: empty argv");
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Without a working directory, the program starts in the user's home when dropping, and in /
    // otherwise.
    cwd = !options.cwd.empty() ? options.cwd : (id.drop ? id.home : "/");
  }
  [[noreturn]] void exec(int in, int out, int err) {
    execChild(argv.data(), envp.data(), id, cwd.c_str(), in, out, err);
  }
};

// A death by signal is reported as 128 plus the signal: SIGKILL (9) gives 137 and sets *signal to
// 9. A status that is neither an exit nor a signal gives -1.
int exitStatus(int status, int* signal = nullptr) {
  if (WIFSIGNALED(status)) {
    if (signal) *signal = WTERMSIG(status);
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  Launch launch(argv, options);
  Pipe in = makePipe(), out = makePipe(), err = makePipe();
  qfw::unique_fd devnull;
  // Without input the program gets /dev/null and sees end of file on its first read; the stdin
  // pipe then goes unused.
  if (!options.input) devnull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int childIn = options.input ? in.read.get() : devnull.get();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) launch.exec(childIn, out.write.get(), err.write.get());

  // The parent drops the child's ends; as long as it held the write ends of stdout and stderr,
  // their read ends would never report end of file, and pump would run until the deadline.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  devnull.reset();
  if (!options.input) in.write.reset();
  if (in.write) setNonBlocking(in.write.get());
  setNonBlocking(out.read.get());
  setNonBlocking(err.read.get());

  RunResult result;
  auto deadline = Clock::now() + options.timeout;
  // SIGPIPE from a program that stops reading its stdin must not end the test.
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  // The handler is replaced only around pump, and the previous one is restored afterwards.
  sigaction(SIGPIPE, &ignore, &previous);
  int status = 0;
  bool finished = pump(pid, status, in.write, options.input.value_or(""), out.read, err.read, result, deadline);
  sigaction(SIGPIPE, &previous, nullptr);
  // A program still running at the deadline is killed and then reaped, so no zombie is left; its
  // status then reads 137 with signal 9.
  if (!finished) {
    result.timedOut = true;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.status = exitStatus(status, &result.signal);
  return result;
}

RunResult runAs(const std::string& user, const std::vector<std::string>& argv, RunOptions options) {
  // options is taken by value, so the caller's copy keeps its own user.
  options.user = user;
  return run(argv, options);
}

RunResult shell(const std::string& script, const RunOptions& options) {
  return run({"/bin/sh", "-c", script}, options);
}

// Unlike run, nothing is pumped: stdin is /dev/null, stdout and stderr both go to the log file,
// and the call returns right after fork.
Background start(const std::vector<std::string>& argv, const RunOptions& options, const std::string& logFile) {
  Launch launch(argv, options);
  std::string log = logFile;
  // For argv[0] "/usr/sbin/vxd" the name is /tmp/vxd.<test pid>.<clock ticks>.log; without a
  // slash, rfind gives npos, and npos + 1 is 0, so the whole name is used.
  if (log.empty()) log = "/tmp/" + argv[0].substr(argv[0].rfind('/') + 1) + "." + std::to_string(::getpid()) + "." +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log";
  // O_APPEND stops stdout and stderr, which share this one descriptor, from writing over each
  // other, and keeps the text of an existing log.
  qfw::unique_fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) throw std::runtime_error("open " + log + ": " + strerror(errno));
  qfw::unique_fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) launch.exec(devnull.get(), out.get(), out.get());
  Background bg;
  bg.pid_ = pid;
  bg.logFile_ = log;
  return bg;
}

// The source's pid becomes -1, so its destructor and running() leave the process alone.
Background::Background(Background&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), logFile_(std::move(other.logFile_)) {}

Background& Background::operator=(Background&& other) noexcept {
  if (this != &other) {
    // A process the target still runs is killed before the target takes over the other one.
    if (pid_ > 0 && running()) stop(SIGKILL);
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    logFile_ = std::move(other.logFile_);
  }
  return *this;
}

Background::~Background() {
  // Destruction kills a process that is still running, so no test leaves one behind.
  if (pid_ > 0 && running()) stop(SIGKILL);
}

// status_ -1 means not reaped yet. The first waitpid that returns the pid records the status, and
// later calls answer from status_. A waitpid error reads as not running, with no status recorded.
bool Background::running() {
  if (pid_ <= 0) return false;
  if (status_ != -1) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = exitStatus(status);
    return false;
  }
  return r == 0;
}

// Sends sig, then checks every 10 ms; past the timeout it falls back to SIGKILL and a blocking
// wait. A program ended by SIGTERM returns 143.
int Background::stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // A process that has already ended gets no signal; its recorded status is returned.
  if (!running()) return status_;
  ::kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = exitStatus(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Background::log() const { return exists(logFile_) ? readFile(logFile_) : std::string(); }

// Checks every 10 ms and returns true as soon as the path exists, or false once the timeout has
// passed.
bool waitForPath(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {
// The parent's pid in /proc/<pid>/stat, or -1.
pid_t parentOf(const char* pid) {
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces or ')', so the search is for the
  // last ')'. For "123 (a b) S 45 ...", the parent ID starts four characters later and gives 45.
  // An unreadable file gives an empty text and -1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));  // ") S <ppid>"
}
}  // namespace

// Returns the first match in readdir order, so with several children any of them may be returned;
// -1 when none appears before the timeout.
pid_t childOf(pid_t parent, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // /proc is opened afresh each round, so processes started in the meantime are seen.
    qfw::unique_dir proc(::opendir("/proc"));
    while (dirent* e = proc ? ::readdir(proc.get()) : nullptr)
      if (isdigit(static_cast<unsigned char>(e->d_name[0])) && parentOf(e->d_name) == parent)
        return static_cast<pid_t>(std::atol(e->d_name));
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

User createUser(const std::string& name) {
  // useradd runs only for a missing user, so a second call with the same name just looks the user
  // up.
  if (!::getpwnam(name.c_str())) {
    RunResult r = run({"useradd", "--create-home", "--shell", "/bin/bash", name});
    if (r.status != 0) throw std::runtime_error("useradd " + name + " failed: " + r.err);
  }
  struct passwd* pw = ::getpwnam(name.c_str());
  if (!pw) throw std::runtime_error("user " + name + " not found after useradd");
  return User{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

}  // namespace vx::e2e
