// Fuzz target: received message bodies go through validation and then every
// reader, the C ones and the typed wrapper's (record lists included);
// validation and acceptance must agree and no read may leave the body.
#include <cstdint>
#include <cstdlib>

#include "lrpc/lrpc.h"
#include "lrpc/msg_wrap.h"
#include "lrpc_fuzz_support.h"

namespace {

LrpcMessage* receive(const uint8_t* data, size_t size) {
  int code = 0;
  return lrpc_msg_from_body(vxMessageTable(), LRPC_V5_HEADER, data, size, &code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::useFuzzKeys();
  LrpcMessage* m = receive(data, size);
  if ((m != nullptr) != lrpc_body_valid(data, size)) abort();
  if (m == nullptr) return 0;
  vxfuzz::readAll(m);
  lrpc_msg_free(m);

  MsgWrap typed(receive(data, size));
  for (int values = 0; values < 100000 && vxfuzz::wrapReadNext(typed); ++values) {
  }
  try {
    MsgWrap(receive(data, size)).readConnectionInfoList();
  } catch (const QFWException&) {
  }
  try {
    MsgWrap(receive(data, size)).readSpoolInfoList();
  } catch (const QFWException&) {
  }
  return 0;
}
