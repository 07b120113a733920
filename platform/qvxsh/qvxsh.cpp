// The product shell stand-in. Started through a wrapped command's link it
// records the command and runs the moved-aside real program; started as a
// twin login shell (…/qvxx/NAME) it records the session and runs …/NAME.
// A command unwrapped while it started runs from its own path again.
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "config/setting_keys.h"

namespace {

constexpr const char* kConfigFile = "/etc/quorvanevx/quorvanevx.conf";
constexpr const char* kExtensionKey = vx::kRealCommandExtension.key;
constexpr const char* kDefaultExtension = vx::kRealCommandExtension.fallback;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
constexpr int kNotFound = 127;
constexpr int kCannotRun = 126;

std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r");
  size_t e = text.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// The configured extension of moved-aside programs ("key = value" lines;
// '#' or '!' in the first column starts a comment; the last line wins).
std::string configuredExtension() {
  std::string extension = kDefaultExtension;
  std::ifstream in(kConfigFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    std::string text = trim(line);
    size_t sep = text.find_first_of(" \t:=");
    if (sep == std::string::npos || strcasecmp(text.substr(0, sep).c_str(), kExtensionKey) != 0) continue;
    std::string value = text.substr(sep);
    size_t start = value.find_first_not_of(" \t");
    if (start != std::string::npos && (value[start] == ':' || value[start] == '=')) ++start;
    if (start != std::string::npos && start < value.size() && value[start] == '=') ++start;
    value = trim(start == std::string::npos ? std::string() : value.substr(start));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    extension = value;
  }
  return extension;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// True when `path` leads to a file other than this program (so not through its link).
bool isAnotherProgram(const std::string& path) {
  struct stat it, self;
  return stat(path.c_str(), &it) == 0 && stat("/proc/self/exe", &self) == 0 &&
         (it.st_dev != self.st_dev || it.st_ino != self.st_ino);
}

// The file a name given without "/" runs, found through PATH as the shell would.
std::string resolveThroughPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  std::string path = env && *env ? env : kDefaultPath;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return std::string();
    start = colon + 1;
  }
}

std::string userName() {
  uid_t uid = getuid();
  if (struct passwd* pw = getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string joinArguments(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

std::string ownExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return std::string();
  buffer[n] = '\0';
  return buffer;
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void run(const std::string& program, char** argv, char** envp, const char* self) {
  closelog();
  execve(program.c_str(), argv, envp);
  int err = errno;
  fprintf(stderr, "%s: cannot run %s: %s\n", self, program.c_str(), strerror(err));
  _exit(err == ENOENT ? kNotFound : kCannotRun);
}

// Runs `program` unless it has gone meanwhile (ENOENT: returns); any other
// failure ends the process as run() does.
void runUnlessGone(const std::string& program, char** argv, char** envp, const char* self) {
  execve(program.c_str(), argv, envp);
  if (errno != ENOENT) run(program, argv, envp, self);
}

// How often a command that is being wrapped and unwrapped meanwhile is looked
// at again: each wrap or unwrap is one rename, so a few looks find it settled.
constexpr int kLooks = 100;

}  // namespace

int main(int argc, char** argv, char** envp) {
  const char* self = argc > 0 && argv[0] ? argv[0] : "qvxsh";
  openlog("qvxsh", LOG_PID, LOG_AUTHPRIV);

  // A wrapped command: the name it was started under has a moved-aside program.
  std::string extension = configuredExtension();
  std::string command = argc > 0 && argv[0] ? resolveThroughPath(argv[0]) : std::string();
  bool wrappable = !command.empty() && !extension.empty() && extension.find('/') == std::string::npos;
  bool logged = false;
  for (int look = 0; look < kLooks; ++look) {
    if (wrappable && exists(command + extension)) {
      if (!logged)
        syslog(LOG_NOTICE, "command user=%s uid=%u command=%s args=[%s]", userName().c_str(),
               static_cast<unsigned>(getuid()), command.c_str(), joinArguments(argc, argv).c_str());
      logged = true;
      closelog();
      runUnlessGone(command + extension, argv, envp, self);
      continue;  // unwrapped between the test and the exec
    }

    // A twin login shell: …/qvxx/NAME runs …/NAME.
    std::string exe = ownExecutable();
    std::string twinDir = dirName(exe);
    if (baseName(twinDir) == "qvxx") {
      std::string shell = dirName(twinDir) + "/" + baseName(exe);
      syslog(LOG_NOTICE, "session user=%s uid=%u shell=%s", userName().c_str(), static_cast<unsigned>(getuid()),
             shell.c_str());
      run(shell, argv, envp, self);
    }

    // Unwrapped between the exec of its link and now: the moved-aside program
    // has been renamed back over the link, so the command path is that program.
    if (wrappable && isAnotherProgram(command)) {
      closelog();
      runUnlessGone(command, argv, envp, self);
      continue;
    }
    // Neither: wrapped again between the two tests, or no audited program.
    if (!wrappable || !exists(command)) break;
    usleep(1000);
  }

  fprintf(stderr, "%s: no audited program: %s%s does not exist\n", self,
          command.empty() ? self : command.c_str(), extension.c_str());
  return kNotFound;
}
