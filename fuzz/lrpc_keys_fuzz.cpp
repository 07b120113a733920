// Fuzz target: the LRPC key file both ends load ("mask XX" once, "key" and
// 16 hex digits sixteen times, '#' lines and blank lines skipped). A file
// either loads, with no weak DES key, or is refused with a reason; the keys
// loaded, written out again in the file's own form, load as the same keys.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lrpc/lrpc.h"
#include "lrpc/lrpc_internal.h"

namespace {

// Writes the key file (owner-only, as the loader demands); returns its path.
std::string writeKeyFile(std::string_view text) {
  std::string path = vxfuzz::writeScratch("lrpc.keys", text);
  if (chmod(path.c_str(), 0600) != 0) __builtin_trap();
  return path;
}

std::string formatKeys(const lrpc::Keys& keys) {
  char line[64];
  snprintf(line, sizeof line, "mask %02x\n", keys.mask);
  std::string text = line;
  for (const auto& key : keys.des) {
    text += "key ";
    for (uint8_t b : key) {
      snprintf(line, sizeof line, "%02X", b);
      text += line;
    }
    text += "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lrpc_keys_set_path(writeKeyFile(std::string_view(reinterpret_cast<const char*>(data), size)).c_str());
  int rc = lrpc_keys_load();
  auto keys = lrpc::currentKeys();
  if (rc != 0) {
    if (rc != LRPC_FILE_ERROR || keys || *lrpc_keys_error() == '\0') __builtin_trap();
    return 0;
  }
  if (!keys || *lrpc_keys_error() != '\0') __builtin_trap();
  for (const auto& key : keys->des)
    if (lrpc::isWeakDesKey(key)) __builtin_trap();
  writeKeyFile(formatKeys(*keys));
  if (lrpc_keys_load() != 0) __builtin_trap();
  auto again = lrpc::currentKeys();
  if (!again || again->mask != keys->mask || memcmp(again->des, keys->des, sizeof keys->des) != 0) __builtin_trap();
  return 0;
}
