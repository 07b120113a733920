// Socket I/O of the wire library: whole writes and reads with a time-out in
// seconds (0 waits without limit), MSG_NOSIGNAL, and the poll-based waits.
// A write is tried first without blocking and waits only when it would
// block. A read from a socket blocks in recv itself, bounded by the socket's
// receive time-out (set again only when it changes): one system call per
// read where a poll and a recvmsg took two, and recv spares the message
// header recvmsg copies in. Only a socket in non-blocking mode is waited for
// with poll.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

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

// Whole milliseconds left before `deadline`, rounded up: 0 without a
// deadline, -1 once it has passed.
long long msLeft(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return 0;
  Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return -1;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

Clock::time_point deadlineIn(unsigned seconds) {
  return seconds == 0 ? kNoDeadline : Clock::now() + std::chrono::seconds(seconds);
}

// Reads from a descriptor that is not a socket: wait for readiness, then read.
int readSomeFromFile(int fd, void* data, size_t length, unsigned timeout, size_t* got) {
  for (;;) {
    if (timeout != 0) {
      int rc = RecvWait(fd, timeout);
      if (rc == 0) return LRPC_TIMEOUT;
      // A hang-up or error: the read returns the last bytes, 0 or the error.
      if (rc < 0 && errno != 0) return LRPC_SOCKET_ERROR;
    }
    ssize_t n = read(fd, data, length);
    if (n > 0) return *got = static_cast<size_t>(n), 0;
    if (n == 0 || errno == EPIPE) return LRPC_CLOSED;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return LRPC_SOCKET_ERROR;
  }
}

}  // namespace

int SendWait(int fd, unsigned timeout) { return waitFor(fd, POLLOUT, timeout); }
int RecvWait(int fd, unsigned timeout) { return waitFor(fd, POLLIN, timeout); }

int ReceiveTimeout::set(int fd, long long ms) {
  if (ms == ms_) return 0;
  struct timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -errno;
  ms_ = ms;
  return 0;
}

ssize_t receiveBefore(int fd, void* data, size_t length, Clock::time_point deadline, ReceiveTimeout& timeout) {
  int flags = 0;  // MSG_DONTWAIT once the receive time-out has not sufficed
  for (;;) {
    long long left = msLeft(deadline);
    if (left < 0) return -EAGAIN;
    if (int rc = flags == 0 ? timeout.set(fd, left) : 0) return rc;
    ssize_t n = recv(fd, data, length, flags);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    // The receive time-out ran out (its clock is coarser than ours), or the
    // socket is in non-blocking mode: poll for the time that is left. A
    // hang-up or an error ends the poll too; the next recv tells which.
    left = msLeft(deadline);
    if (left < 0) return -EAGAIN;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left == 0 ? -1 : static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR)
      return -errno;
    flags = MSG_DONTWAIT;
  }
}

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

int readSome(int fd, void* data, size_t length, unsigned timeout, bool socket, ReceiveTimeout& receiveTimeout,
             size_t* got) {
  BlockingForCall mode(fd, timeout);
  if (!socket) return readSomeFromFile(fd, data, length, timeout, got);
  ssize_t n = receiveBefore(fd, data, length, deadlineIn(timeout), receiveTimeout);
  if (n > 0) return *got = static_cast<size_t>(n), 0;
  if (n == 0 || n == -EPIPE) return LRPC_CLOSED;
  return n == -EAGAIN || n == -EWOULDBLOCK ? LRPC_TIMEOUT : LRPC_SOCKET_ERROR;
}

int readAll(int fd, void* data, size_t length, unsigned timeout, bool socket, ReceiveTimeout& receiveTimeout) {
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    size_t got = 0;
    if (int rc = readSome(fd, p, length, timeout, socket, receiveTimeout, &got)) return rc;
    p += got;
    length -= got;
  }
  return 0;
}

int readAll(int fd, void* data, size_t length, unsigned timeout, bool socket) {
  ReceiveTimeout unknown;
  return readAll(fd, data, length, timeout, socket, unknown);
}

}  // namespace lrpc
