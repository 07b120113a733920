// Owner of one file descriptor: closed exactly once, never copied.
#pragma once

#include <unistd.h>

#include <cerrno>

#include <utility>

namespace qfw {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes fd; returns close()'s
  // result. errno is left as it was unless the close fails.
  int reset(int fd = -1) {
    int rc = 0;
    if (fd_ >= 0) {
      int saved = errno;
      rc = ::close(fd_);
      if (rc == 0) errno = saved;
    }
    fd_ = fd;
    return rc;
  }

 private:
  int fd_ = -1;
};

}  // namespace qfw
