// The NSS line of the status report: asks whether the product's NSS module
// is active and prints "Active"/"Inactive", or why the daemon could not tell.
#include "cli/nss_status.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "lrpc/nss_query.h"
#include "qfw/exceptions.h"

namespace vx::cli {
namespace {

bool isDelimiter(char c) { return c == ' ' || c == '\t' || c == ':'; }

// Whether a passwd line names the module as a word of its own.
bool passwdLineNamesModule(const std::string& line) {
  static const std::string kModule = "quorvanevx";
  size_t first = 0;
  while (first < line.size() && isDelimiter(line[first])) ++first;
  if (line.compare(first, 7, "passwd:") != 0) return false;
  for (size_t at = line.find(kModule); at != std::string::npos; at = line.find(kModule, at + kModule.size())) {
    size_t end = at + kModule.size();
    if (at > 0 && isDelimiter(line[at - 1]) && (end == line.size() || isDelimiter(line[end]))) return true;
  }
  return false;
}

// Direct reading of the passwd line of /etc/nsswitch.conf, for containers.
bool readPasswdLine() {
  struct stat st;
  if (stat("/usr/sbin/ksagent", &st) != 0) return false;
  std::ifstream in("/etc/nsswitch.conf");
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') continue;
    if (passwdLineNamesModule(line)) return true;
  }
  return false;
}

}  // namespace

void printNssStatus() {
  std::string failure;
  bool hooked = false;
  try {
    hooked = IsNSSHookedByDaemon(readPasswdLine);
  } catch (const qfw::SystemException& e) {
    failure = e.what();
  } catch (const qfw::IOException& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown exception";
  }
  if (!failure.empty()) {
    fprintf(stderr, "Fail to query daemon: %s\n", failure.c_str());
    return;
  }
  fputs(hooked ? "Vexilor NSS module: Active\n" : "Vexilor NSS module: Inactive\n", stdout);
}

}  // namespace vx::cli
