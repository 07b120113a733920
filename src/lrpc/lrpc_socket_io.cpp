// Socket I/O of the wire library: whole writes and reads with a time-out in
// seconds (0 waits without limit), MSG_NOSIGNAL, and the poll-based waits.
// On a socket with a time-out each call is tried first without blocking and
// waits for readiness only when it would block (or when the caller knows the
// bytes cannot be there yet, as for the start of a reply).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lrpc/lrpc_internal.h"

namespace lrpc {
namespace {

int waitFor(int fd, short events, unsigned timeout) {
  struct pollfd p = {fd, events, 0};
  int ms = timeout == 0 ? -1 : static_cast<int>(timeout > 2000000 ? 2000000000 : timeout * 1000);
  for (;;) {
    int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if ((p.revents & events) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      errno = 0;
      return -1;
    }
    return 1;
  }
}

// A descriptor in non-blocking mode is made blocking for a call without time-out.
class BlockingForCall {
 public:
  BlockingForCall(int fd, unsigned timeout) : fd_(fd) {
    if (timeout != 0) return;
    flags_ = fcntl(fd, F_GETFL);
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) != 0) {
      fcntl(fd, F_SETFL, flags_ & ~O_NONBLOCK);
      restore_ = true;
    }
  }
  ~BlockingForCall() {
    if (restore_) fcntl(fd_, F_SETFL, flags_);
  }
  BlockingForCall(const BlockingForCall&) = delete;
  BlockingForCall& operator=(const BlockingForCall&) = delete;

 private:
  int fd_;
  int flags_ = -1;
  bool restore_ = false;
};

int waitCode(int rc) { return rc == 0 ? LRPC_TIMEOUT : LRPC_SOCKET_ERROR; }

}  // namespace

int SendWait(int fd, unsigned timeout) { return waitFor(fd, POLLOUT, timeout); }
int RecvWait(int fd, unsigned timeout) { return waitFor(fd, POLLIN, timeout); }

int writeAll(int fd, const void* data, size_t length, unsigned timeout, bool socket) {
  BlockingForCall mode(fd, timeout);
  const bool tryFirst = socket && timeout != 0;
  auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (timeout != 0 && !tryFirst) {
      int rc = SendWait(fd, timeout);
      if (rc <= 0) return waitCode(rc);
    }
    ssize_t n;
    if (socket) {
      struct iovec iov = {const_cast<uint8_t*>(p), length};
      struct msghdr mh = {};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      n = sendmsg(fd, &mh, MSG_NOSIGNAL | (tryFirst ? MSG_DONTWAIT : 0));
    } else {
      n = write(fd, p, length);
    }
    if (n == 0) return LRPC_CLOSED;
    if (n < 0) {
      if (errno == EPIPE) return LRPC_CLOSED;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int rc = SendWait(fd, timeout);
        if (rc <= 0) return waitCode(rc);
        continue;
      }
      return LRPC_SOCKET_ERROR;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

ssize_t readSome(int fd, void* data, size_t length, unsigned timeout, bool socket, bool waitFirst) {
  BlockingForCall mode(fd, timeout);
  const bool tryFirst = socket && timeout != 0 && !waitFirst;
  for (;;) {
    if (timeout != 0 && !tryFirst) {
      int rc = RecvWait(fd, timeout);
      if (rc <= 0) {
        // A peer that hung up after its last bytes still lets them be read.
        if (rc < 0 && errno == 0) {
          ssize_t n = recv(fd, data, length, MSG_DONTWAIT);
          if (n > 0) return n;
          if (n == 0) return -LRPC_CLOSED;
        }
        return -waitCode(rc);
      }
    }
    ssize_t n;
    if (socket) {
      struct iovec iov = {data, length};
      struct msghdr mh = {};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      n = recvmsg(fd, &mh, MSG_NOSIGNAL | (tryFirst ? MSG_DONTWAIT : 0));
    } else {
      n = read(fd, data, length);
    }
    if (n > 0) return n;
    if (n == 0) return -LRPC_CLOSED;
    if (errno == EINTR) continue;
    if (errno == EPIPE) return -LRPC_CLOSED;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int rc = RecvWait(fd, timeout);
      // A hang-up or error: the next try reads the last bytes, 0 or the error.
      if (rc < 0 && errno == 0 && tryFirst) continue;
      if (rc <= 0) return -waitCode(rc);
      continue;
    }
    return -LRPC_SOCKET_ERROR;
  }
}

int readAll(int fd, void* data, size_t length, unsigned timeout, bool socket) {
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    ssize_t n = readSome(fd, p, length, timeout, socket, false);
    if (n < 0) return static_cast<int>(-n);
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace lrpc
