// Child processes for the product's helper scripts, prepared before the fork
// so that the child only makes async-signal-safe calls.
#include "host/script_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qfw/path.h"
#include "qfw/unique_fd.h"

namespace vx::host {
namespace {

// The whole environment of every helper, built here rather than filtered
// from the caller's: nothing root happens to have exported (PERL5LIB,
// PERL5OPT, BASH_ENV, ENV, IFS, LD_PRELOAD, ...) reaches a script run as root.
// A caller may add named variables it has a reason for.
char kHelperPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The argument and environment vectors of a child, built before the fork.
struct ChildVectors {
  std::vector<std::string> strings;  // argument zero, the arguments, then the added environment
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ChildVectors prepareChild(const std::string& script, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment) {
  ChildVectors child;
  child.strings.push_back(script.find('/') == std::string::npos ? script : qfw::baseName(script));
  child.strings.insert(child.strings.end(), args.begin(), args.end());
  child.strings.insert(child.strings.end(), environment.begin(), environment.end());
  size_t arguments = 1 + args.size();
  for (size_t i = 0; i < arguments; ++i) child.argv.push_back(child.strings[i].data());
  child.argv.push_back(nullptr);
  child.envp.push_back(kHelperPath);
  for (size_t i = arguments; i < child.strings.size(); ++i) child.envp.push_back(child.strings[i].data());
  child.envp.push_back(nullptr);
  return child;
}

// Standard input on /dev/null; standard output on `out`, or /dev/null when
// it is -1; standard error beside the output when `withErrors`, else /dev/null.
[[noreturn]] void execInChild(const char* script, const ChildVectors& child, int out, bool withErrors, int maxFd) {
  int in = ::open("/dev/null", O_RDONLY);
  int null = ::open("/dev/null", O_WRONLY);
  if (in < 0 || null < 0) ::_exit(-errno);
  int target = out >= 0 ? out : null;
  if (::dup2(in, 0) < 0 || ::dup2(target, 1) < 0 || ::dup2(withErrors ? 1 : null, 2) < 0) ::_exit(-errno);
  if (::close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < maxFd; ++fd) ::close(fd);
  if (::chdir("/") != 0) ::_exit(-errno);
  ::execve(script, child.argv.data(), child.envp.data());
  ::_exit(-errno);
}

pid_t spawn(const std::string& script, const ChildVectors& child, int out, bool withErrors) {
  struct rlimit limit;
  int maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur)
                                                                                 : 65536;
  pid_t pid = ::fork();
  if (pid == 0) execInChild(script.c_str(), child, out, withErrors, maxFd);
  return pid < 0 ? -1 : pid;
}

// Reads until end of file, keeping the first kHelperOutputLimit bytes; the
// rest is read and dropped so that the writer never blocks.
void readAll(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t room = kHelperOutputLimit - text.size();
    text.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
}

}  // namespace

bool HelperResult::succeeded() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

pid_t StartScript(const std::string& script, const std::vector<std::string>& args) {
  if (::access(script.c_str(), X_OK) != 0) return -1;
  ChildVectors child = prepareChild(script, args, {});
  return spawn(script, child, -1, false);
}

int WaitForScript(pid_t pid) {
  int status;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

HelperResult RunHelper(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, bool withErrors) {
  HelperResult result;
  int ends[2];
  if (::access(program.c_str(), X_OK) != 0 || ::pipe2(ends, O_CLOEXEC) != 0) return result;
  qfw::unique_fd readEnd(ends[0]), writeEnd(ends[1]);
  ChildVectors child = prepareChild(program, args, environment);
  pid_t pid = spawn(program, child, writeEnd.get(), withErrors);
  (void)writeEnd.reset();  // the child holds its own copy
  if (pid < 0) return result;
  readAll(readEnd.get(), result.output);
  result.status = WaitForScript(pid);
  return result;
}

}  // namespace vx::host
