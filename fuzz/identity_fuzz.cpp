// Fuzz target: subnet texts and directory identities ("guid@domain"). A
// parsed subnet prints back to a text that parses to the same subnet.
#include <cstdint>
#include <string>

#include "directory/identity.h"
#include "directory/instance.h"
#include "qfw/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    zendral::Subnet subnet = zendral::Subnet::parse(text);
    if (zendral::Subnet::parse(subnet.toString()) != subnet) __builtin_trap();
  } catch (const QFWException&) {
  }
  try {
    zendral::DirectoryIdentity identity = zendral::DirectoryIdentity::parse(text);
    identity.toString();
    if (!identity.domain.empty() && !identity.isSet()) __builtin_trap();
  } catch (const QFWException&) {
  }
  return 0;
}
