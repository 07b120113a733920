// Reading of the passwd line of /etc/nsswitch.conf for VXQueryIsHooked.
#include "passwd_line.h"

#include <sys/stat.h>

#include <fstream>

namespace vxd {
namespace {

bool isDelimiter(char c) { return c == ' ' || c == '\t' || c == ':'; }

bool namesModule(const std::string& line) {
  static const std::string kModule = "quorvanevx";
  size_t first = 0;
  while (first < line.size() && isDelimiter(line[first])) ++first;
  // Only a line whose first text after delimiters is "passwd:" counts, so other databases' lines
  // that name the module are ignored.
  if (line.compare(first, 7, "passwd:") != 0) return false;
  for (size_t at = line.find(kModule); at != std::string::npos; at = line.find(kModule, at + kModule.size())) {
    size_t end = at + kModule.size();
    // The match must stand alone, with a delimiter before it and a delimiter or the line's end
    // after it; kModule followed by another letter does not count.
    if (at > 0 && isDelimiter(line[at - 1]) && (end == line.size() || isDelimiter(line[end]))) return true;
  }
  return false;
}

}  // namespace

bool IsModuleInPasswdLine(const std::string& nsswitchPath, const std::string& agentPath) {
  struct stat st;
  // Without the agent file the answer is false, and the nsswitch file is not read.
  if (stat(agentPath.c_str(), &st) != 0) return false;
  std::ifstream in(nsswitchPath);
  std::string line;
  // A file that cannot be opened yields no lines, so the result is false.
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') continue;
    if (namesModule(line)) return true;
  }
  return false;
}

}  // namespace vxd
