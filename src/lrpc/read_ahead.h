// A small read-ahead buffer for one end of a stream socket: one read usually
// brings a frame's header and body together, and what arrived beyond the
// frame being read stays here for the next one.
#pragma once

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

  // Hands out between 1 and `length` bytes, their count into `*got`:
  // buffered ones first; else a request smaller than the buffer refills it
  // with one read of whatever has arrived, and a larger one reads straight
  // into `out`, never past `length`. `readSomeFromSocket(p, max, got)` reads
  // 1 to `max` bytes as lrpc::readSome does; its code is returned as it is.
  template <class ReadSome>
  int readSome(uint8_t* out, size_t length, size_t* got, ReadSome&& readSomeFromSocket) {
    if (buffered() == 0) {
      if (length >= kCapacity) return readSomeFromSocket(out, length, got);
      size_t refilled = 0;
      if (int rc = readSomeFromSocket(data_, kCapacity, &refilled)) return rc;
      begin_ = 0;
      end_ = refilled;
    }
    *got = std::min(length, buffered());
    memcpy(out, data_ + begin_, *got);
    begin_ += *got;
    return 0;
  }

  // Reads exactly `length` bytes into `out`: 0, or the code of the failing read.
  template <class ReadSome>
  int readAll(uint8_t* out, size_t length, ReadSome&& readSomeFromSocket) {
    while (length > 0) {
      size_t got = 0;
      if (int rc = readSome(out, length, &got, readSomeFromSocket)) return rc;
      out += got;
      length -= got;
    }
    return 0;
  }

 private:
  uint8_t data_[kCapacity];
  size_t begin_ = 0, end_ = 0;
};

}  // namespace lrpc
