// Fuzz target: received message bodies go through validation and then every
// reader; validation and acceptance must agree and no read may leave the body.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lrpc/lrpc.h"

namespace {

// A key file of its own so that encrypted values are deciphered too.
void useFuzzKeys() {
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

// Reads the next value with whichever reader its tag calls for; false at the end.
bool readNext(LrpcMessage* m) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  useFuzzKeys();
  int code = 0;
  LrpcMessage* m = lrpc_msg_from_body(vxMessageTable(), LRPC_V5_HEADER, data, size, &code);
  if ((m != nullptr) != lrpc_body_valid(data, size)) abort();
  if (m == nullptr) return 0;
  for (int values = 0; values < 100000 && readNext(m); ++values) {
  }
  lrpc_msg_free(m);
  return 0;
}
