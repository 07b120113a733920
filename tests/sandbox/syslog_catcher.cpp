// Syslog catcher of the sandbox: receives datagrams on a local socket (/dev/log)
// and appends each record, one per line, to a file the scenarios read.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qfw/unique_fd.h"

namespace {

constexpr size_t kMaxRecord = 64 * 1024;

qfw::unique_fd bindSocket(const char* path) {
  qfw::unique_fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return sock;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return qfw::unique_fd();
  strcpy(addr.sun_path, path);
  ::unlink(path);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return qfw::unique_fd();
  // Unprivileged programs of a scenario log too.
  ::chmod(path, 0666);
  return sock;
}

// One record per line: a trailing line end of the sender is dropped, inner
// line ends are kept as blanks so that a record never spans lines.
std::string asLine(const char* data, size_t len) {
  while (len > 0 && (data[len - 1] == '\n' || data[len - 1] == '\0')) --len;
  std::string line(data, len);
  for (char& c : line)
    if (c == '\n' || c == '\0') c = ' ';
  line += '\n';
  return line;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int serve(int sock, int out) {
  static char buffer[kMaxRecord];
  for (;;) {
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("syslog-catcher: recv");
      return 1;
    }
    if (!writeAll(out, asLine(buffer, static_cast<size_t>(n)))) {
      perror("syslog-catcher: write");
      return 1;
    }
  }
}

}  // namespace

// Usage: vx-syslog-catcher SOCKET LOGFILE
// Binds SOCKET, then goes to the background; the foreground process exits 0
// only once the socket accepts records, so the caller need not poll.
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOCKET LOGFILE\n", argv[0]);
    return 2;
  }
  qfw::unique_fd out(::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  qfw::unique_fd sock = bindSocket(argv[1]);
  if (!sock) {
    perror(argv[1]);
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid > 0) return 0;
  ::setsid();
  qfw::unique_fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull) {
    ::dup2(devnull.get(), STDIN_FILENO);
    ::dup2(devnull.get(), STDOUT_FILENO);
  }
  signal(SIGHUP, SIG_IGN);
  return serve(sock.get(), out.get());
}
