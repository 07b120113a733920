// Fuzz target: the key-set settings store's strict reader (one value per
// "kset.<name>" file; the installation id is read this way). A value read is
// at most 1 KiB and holds no control character, and writing it back through
// the store reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "fuzz_support.h"
#include "qfw/exceptions.h"

namespace {

constexpr size_t kMaxValue = 1024;

bool hasControl(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = vxfuzz::scratchDir();
  vxfuzz::writeScratch("kset.value", std::string_view(reinterpret_cast<const char*>(data), size));
  std::string value;
  try {
    value = vx::settings::readSettingFile("value", dir);
  } catch (const qfw::IOException&) {
    return 0;
  } catch (const qfw::BadDataException&) {
    return 0;
  }
  if (value.size() > kMaxValue || hasControl(value)) __builtin_trap();
  if (value.empty()) return 0;  // writing an empty value removes the file
  vx::settings::writeSettingFile("value", value, false, dir);
  if (vx::settings::readSettingFile("value", dir) != value) __builtin_trap();
  return 0;
}
