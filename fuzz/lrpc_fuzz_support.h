// Helpers shared by the LRPC fuzz targets: a key file of their own, frames
// made to pass the peer's checks, and reading a received message to its end
// with the C readers and the wrapper's.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "lrpc/lrpc.h"
#include "lrpc/lrpc_internal.h"
#include "lrpc/msg_wrap.h"
#include "qfw/exceptions.h"

namespace vxfuzz {

// A key file of its own so that signed frames and encrypted values are checked too.
inline void useFuzzKeys() {
  static bool done = [] {
    std::string path = "/tmp/lrpc-fuzz-" + std::to_string(getpid()) + ".keys";
    lrpc_keys_create(path.c_str(), nullptr, 0);
    lrpc_keys_set_path(path.c_str());
    lrpc_keys_load();
    unlink(path.c_str());
    return true;
  }();
  (void)done;
}

// Sends all of `data` on a socket; false when the peer stops taking it.
inline bool sendAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Walks the version-5 frames of `stream` (a header, then the body it
// announces): gives each the process id and sequence number of `ids` when
// set, and a valid signature when `sign`; a frame the stream cuts short keeps
// its own signature.
inline void patchFrames(std::string& stream, const lrpc::FrameHeader* ids, bool sign) {
  auto keys = lrpc::currentKeys();
  for (size_t at = 0; at + LRPC_V5_HEADER <= stream.size();) {
    auto* frame = reinterpret_cast<uint8_t*>(stream.data() + at);
    lrpc::FrameHeader h = lrpc::decodeHeader(frame);
    if (ids != nullptr) {
      h.pid = ids->pid;
      h.sequence = ids->sequence;
    }
    size_t bodyEnd = at + LRPC_V5_HEADER + h.bodyLength;
    if (sign && keys && bodyEnd <= stream.size()) {
      h.flags |= lrpc::kFlagSigned;
      h.signature = lrpc::frameSignature(h, frame + LRPC_V5_HEADER, h.bodyLength, keys->mask);
    }
    lrpc::encodeHeader(h, frame);
    if (bodyEnd > stream.size()) break;
    at = bodyEnd;
  }
}

// Reads the next value with whichever reader its tag calls for; false at the end.
inline bool readNext(LrpcMessage* m) {
  int b;
  int32_t i;
  uint32_t u;
  char* s = nullptr;
  char** set = nullptr;
  void* blob = nullptr;
  uint8_t* plain = nullptr;
  uint32_t length = 0;
  if (lrpc_msg_read_bool(m, &b) == 0) return true;
  if (lrpc_msg_read_int32(m, &i) == 0) return true;
  if (lrpc_msg_read_uint32(m, &u) == 0) return true;
  if (lrpc_msg_read_string(m, &s) == 0) return lrpc_free(s), true;
  if (lrpc_msg_read_blob(m, &blob, &length) == 0) return lrpc_free(blob), true;
  if (lrpc_msg_read_string_set(m, &set) == 0) return lrpc_free_string_set(set), true;
  if (lrpc_msg_read_kv_set(m, &set) == 0) return lrpc_free_kv_set(set), true;
  if (lrpc_msg_read_encrypted(m, &plain, &length) == 0) return lrpc_free_secret(plain, length), true;
  return false;
}

// Reads every value of a finished message with the C readers.
inline void readAll(LrpcMessage* m) {
  for (int values = 0; values < 100000 && readNext(m); ++values) {
  }
}

// The same through the typed wrapper, whose readers throw on a mismatch.
inline bool wrapReadNext(MsgWrap& w) {
  try { w.readBool(); return true; } catch (const QFWException&) {}
  try { w.readInt32(); return true; } catch (const QFWException&) {}
  try { w.readUInt32(); return true; } catch (const QFWException&) {}
  try { w.readString(); return true; } catch (const QFWException&) {}
  try { w.readBlob(); return true; } catch (const QFWException&) {}
  try { w.readStringSet(); return true; } catch (const QFWException&) {}
  try { w.readKeyValuePairs(); return true; } catch (const QFWException&) {}
  try { w.readPassword(); return true; } catch (const QFWException&) {}
  return false;
}

}  // namespace vxfuzz
