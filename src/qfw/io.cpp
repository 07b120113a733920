#include "qfw/io.h"

#include <unistd.h>

#include <cerrno>

namespace qfw {

bool writeAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qfw
