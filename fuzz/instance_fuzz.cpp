// Fuzz target: crammed directory strings and the service instances built
// from them; the input is cut at NUL bytes into several attribute values.
#include <cstdint>
#include <string>

#include "directory/crammed.h"
#include "directory/instance.h"
#include "fuzz_support.h"
#include "qfw/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> values = vxfuzz::splitInput(data, size, '\0', 16);
  for (const std::string& value : values) {
    try {
      for (const auto& [name, text] : zendral::parseCrammed(value))
        if (name.find(',') != std::string::npos && value.find('\\') == std::string::npos) __builtin_trap();
    } catch (const QFWException&) {
    }
    try {
      zendral::splitCrammedPair(value);
    } catch (const QFWException&) {
    }
    try {
      zendral::Instance instance(value);
      instance.toString();
    } catch (const QFWException&) {
    }
  }
  zendral::InstanceList instances;
  zendral::CreateInstances(values, instances);
  for (const auto& instance : instances)
    if (instance == nullptr) __builtin_trap();
  return 0;
}
