// Fuzz target: GUID texts. Whatever parses prints back to a text that parses
// to the same GUID, bare and in braces.
#include <cstdint>
#include <string>

#include "qfw/exceptions.h"
#include "qfw/guid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qfw::Guid guid;
  try {
    guid = qfw::Guid::parse(text);
  } catch (const QFWException&) {
    return 0;
  }
  std::string shown = guid.toString();
  if (qfw::Guid::parse(shown) != guid || qfw::Guid::parse("{" + shown + "}") != guid) __builtin_trap();
  if (guid.toExtendedDn().size() != 39) __builtin_trap();
  return 0;
}
