// Configuration of the QAPI stand-in: server URI, domain and forest bases,
// and the optional simple-bind credentials from a root-only file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qapi {

inline constexpr const char* kConfigPath = "/usr/share/quorvaneks/qapi.conf";

struct Config {
  std::string uri;
  std::string domainBase;
  std::vector<std::string> forestBases;
  std::string bindDn;
  std::string password;
};

// Reads kConfigPath (and the credentials file it names); returns a QKS status.
int32_t loadConfig(Config& config);

// "corp.example" -> "dc=corp,dc=example".
std::string baseFromDomain(const std::string& domain);
// The DC= parts of a DN joined by '.'.
std::string domainFromDn(const std::string& dn);

}  // namespace qapi
