// Fuzz target: the group-policy file that names the installation.
#include <cstdint>
#include <string>

#include "directory/group_policy.h"
#include "fuzz_support.h"
#include "qfw/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path =
      vxfuzz::writeScratch("Registry.pol", std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    zendral::readInstallationPolicy(path).toString();
  } catch (const QFWException&) {
  }
  return 0;
}
