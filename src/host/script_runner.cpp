// Child processes for the product's helper scripts, prepared before the fork
// so that the child only makes async-signal-safe calls.
#include "host/script_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qfw/path.h"

namespace vx::host {
namespace {

// The whole environment of every helper, built here rather than filtered
// from the caller's: nothing root happens to have exported (PERL5LIB,
// PERL5OPT, BASH_ENV, ENV, IFS, LD_PRELOAD, ...) reaches a script run as root.
char kHelperPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* const kHelperEnvironment[] = {kHelperPath, nullptr};

[[noreturn]] void execInChild(const char* script, char* const* argv, int maxFd) {
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(1, 2) < 0) ::_exit(-errno);
  if (::close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < maxFd; ++fd) ::close(fd);
  if (::chdir("/") != 0) ::_exit(-errno);
  ::execve(script, argv, kHelperEnvironment);
  ::_exit(-errno);
}

}  // namespace

pid_t StartScript(const std::string& script, const std::vector<std::string>& args) {
  if (::access(script.c_str(), X_OK) != 0) return -1;
  std::string name = qfw::baseName(script);
  if (script.find('/') == std::string::npos) name = script;
  std::vector<char*> argv;
  argv.push_back(name.data());
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  struct rlimit limit;
  int maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur)
                                                                                 : 65536;
  pid_t pid = ::fork();
  if (pid == 0) execInChild(script.c_str(), argv.data(), maxFd);
  return pid < 0 ? -1 : pid;
}

int WaitForScript(pid_t pid) {
  int status;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

}  // namespace vx::host
