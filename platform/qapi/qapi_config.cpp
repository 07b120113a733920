/*
 * Parses the client configuration and its optional credentials file into a Config, and converts
 * between DNS domain names and dc= search bases. loadConfig reads kConfigPath through readPairs,
 * then calls loadCredentials only when a credentials key names a file. Both files use the same
 * key-value line format, and an unknown key or a malformed line rejects the whole file.
 */
#include "qapi_config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "directory/qapi_api.h"
#include "qfw/unique_fd.h"

namespace qapi {
namespace {

// Splits "key value" lines; blank lines and '#' comments are skipped.
bool readPairs(std::istream& in, std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string line;
  while (std::getline(in, line)) {
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos || line[begin] == '#') continue;
    size_t space = line.find_first_of(" \t", begin);
    // A non-blank, non-comment line with no whitespace after its key fails the whole file; a bare
    // "uri" line, for example, gives QKS_E_CONFIG.
    if (space == std::string::npos) return false;
    size_t value = line.find_first_not_of(" \t", space);
    size_t end = line.find_last_not_of(" \t\r");
    pairs.emplace_back(line.substr(begin, space - begin), value == std::string::npos ? "" : line.substr(value, end + 1 - value));
  }
  return true;
}

// The credentials file must belong to root and be readable by its owner only.
int32_t loadCredentials(const std::string& path, Config& config) {
  // O_NOFOLLOW refuses a symlink as the last path component, and the checks use fstat on this
  // descriptor, so the file checked is the one read.
  qfw::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return QKS_E_CREDENTIALS;
  struct stat st;
  // The 077 mask fails on any group or other permission bit: 0600 and 0400 pass, 0640 does not.
  bool safe = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (safe && (n = read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  if (!safe) return QKS_E_CREDENTIALS;
  std::istringstream in(text);
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!readPairs(in, pairs)) return QKS_E_CREDENTIALS;
  for (const auto& [key, value] : pairs) {
    if (key == "binddn") config.bindDn = value;
    else if (key == "password") config.password = value;
    else return QKS_E_CREDENTIALS;
  }
  // A bind DN is required, while a missing password line leaves the password empty.
  return config.bindDn.empty() ? QKS_E_CREDENTIALS : QKS_OK;
}

}  // namespace

int32_t loadConfig(Config& config) {
  std::ifstream in(kConfigPath);
  if (!in) return QKS_E_CONFIG;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!readPairs(in, pairs)) return QKS_E_CONFIG;
  std::string credentials;
  for (const auto& [key, value] : pairs) {
    // Repeated forest lines accumulate in file order; for uri, domain and credentials the last
    // line wins.
    if (key == "uri") config.uri = value;
    else if (key == "domain") config.domainBase = value;
    else if (key == "forest") config.forestBases.push_back(value);
    else if (key == "credentials") credentials = value;
    else return QKS_E_CONFIG;
  }
  if (config.uri.empty() || config.domainBase.empty()) return QKS_E_CONFIG;
  // Without a credentials key, bindDn stays empty and the session binds anonymously.
  return credentials.empty() ? QKS_OK : loadCredentials(credentials, config);
}

std::string baseFromDomain(const std::string& domain) {
  std::string base;
  size_t begin = 0;
  for (;;) {
    size_t dot = domain.find('.', begin);
    if (!base.empty()) base += ',';
    // When no dot remains, substr takes the rest of the name, so "corp.example" gives
    // "dc=corp,dc=example". An empty label, as from a trailing dot, gives an empty "dc=" part.
    base += "dc=" + domain.substr(begin, dot - begin);
    if (dot == std::string::npos) return base;
    begin = dot + 1;
  }
}

std::string domainFromDn(const std::string& dn) {
  std::string domain;
  std::istringstream in(dn);
  std::string part;
  while (std::getline(in, part, ',')) {
    // Leading spaces are skipped and the prefix is matched case-insensitively, so "CN=x,
    // DC=corp,dc=example" gives "corp.example". Parts without dc= are ignored.
    size_t begin = part.find_first_not_of(' ');
    if (begin == std::string::npos || part.size() < begin + 3 || strncasecmp(part.c_str() + begin, "dc=", 3) != 0)
      continue;
    if (!domain.empty()) domain += '.';
    domain += part.substr(begin + 3);
  }
  return domain;
}

}  // namespace qapi
