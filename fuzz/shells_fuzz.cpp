// Fuzz target: the host's shell list (/etc/shells) as the tool reads it. Each
// entry is one word of a path, as a C string holds it; the valid shells come
// sorted and distinct, out of the entries (or the defaults); and the list the
// tool writes from them (one entry a line) reads back as the same entries.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "host/shells.h"

namespace {

using List = std::vector<std::string>;

// Starts with '/' and holds no NUL, '#', blank or line feed.
bool isPathWord(const std::string& entry) {
  return !entry.empty() && entry[0] == '/' && entry.find_first_of(std::string_view("#\0 \t\r\v\f\n", 9)) == std::string::npos;
}

bool isSortedSet(const List& list) { return std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end(); }

void checkValidShells(const List& entries, bool useDefaults, bool dropAuxiliary, bool dropNonShells, bool dropTwins) {
  static const vx::host::RunContext run{.shellList = vxfuzz::scratchDir() + "/shells"};
  List valid = vx::host::GetValidShells(useDefaults, dropAuxiliary, dropNonShells, dropTwins, run);
  List from = entries.empty() && useDefaults ? vx::host::FilterShellList({}, true, false, false, false) : entries;
  if (!isSortedSet(valid)) __builtin_trap();
  for (const std::string& shell : valid)
    if (std::find(from.begin(), from.end(), shell) == from.end()) __builtin_trap();
  std::string written;
  for (const std::string& shell : valid) written += shell + "\n";
  if (vx::host::ParseShellList(written) != valid) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  List entries = vx::host::ParseShellList(text);
  if (!std::all_of(entries.begin(), entries.end(), isPathWord)) __builtin_trap();
  vxfuzz::writeScratch("shells", text);
  // The flags the tool's callers use: enable (all filters), listing, and the wrap refusal.
  checkValidShells(entries, true, true, true, true);
  checkValidShells(entries, true, false, false, false);
  checkValidShells(entries, false, true, true, true);
  return 0;
}
