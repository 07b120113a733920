// A small read-ahead buffer for one end of a stream socket: one read usually
// brings a frame's header and body together, and what arrived beyond the
// frame being read stays here for the next one.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lrpc/lrpc_internal.h"

namespace lrpc {

class ReadAhead {
 public:
  static constexpr size_t kCapacity = 1024;

  ReadAhead() = default;
  // Wiped when dropped or cleared, as frames may carry secrets.
  ~ReadAhead() { secureZero(data_, sizeof data_); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Bytes read from the socket and not yet handed out.
  size_t buffered() const { return end_ - begin_; }
  // Forgets the buffered bytes (the stream is closed or no longer trusted).
  void clear() {
    secureZero(data_, sizeof data_);
    begin_ = end_ = 0;
  }

  // Hands out between 1 and `length` bytes: buffered ones first; else a
  // request smaller than the buffer refills it with one read of whatever has
  // arrived, and a larger one reads straight into `out`, never past `length`.
  // `readSomeFromSocket(p, max)` reads 1 to `max` bytes and returns the
  // count, or minus a session code, which is returned as it is.
  template <class ReadSome>
  ssize_t readSome(uint8_t* out, size_t length, ReadSome&& readSomeFromSocket) {
    if (buffered() == 0) {
      if (length >= kCapacity) return readSomeFromSocket(out, length);
      ssize_t got = readSomeFromSocket(data_, kCapacity);
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<size_t>(got);
    }
    size_t n = std::min(length, buffered());
    memcpy(out, data_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Reads exactly `length` bytes into `out`: 0, or the session code of the failing read.
  template <class ReadSome>
  int readAll(uint8_t* out, size_t length, ReadSome&& readSomeFromSocket) {
    while (length > 0) {
      ssize_t got = readSome(out, length, readSomeFromSocket);
      if (got <= 0) return static_cast<int>(-got);
      out += got;
      length -= static_cast<size_t>(got);
    }
    return 0;
  }

 private:
  uint8_t data_[kCapacity];
  size_t begin_ = 0, end_ = 0;
};

}  // namespace lrpc
