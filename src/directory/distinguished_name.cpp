/*
 * Splits a distinguished name at unescaped ',' into type=value parts and joins them: the domain is
 * the DC values, matched in any case, in written order with '.', and the canonical name appends
 * the other values from last to first. Both throw BadDataException when a part lacks a type or an
 * '='.
 */
#include "directory/distinguished_name.h"

#include <strings.h>

#include <vector>

#include "qfw/exceptions.h"

namespace zendral {
namespace {

struct Rdn {
  std::string type;
  std::string value;  // escapes kept as written
};

// Splits at unescaped ',' and each part at its first '='.
std::vector<Rdn> splitDn(const std::string& dn) {
  std::vector<Rdn> rdns;
  std::string part;
  auto finish = [&] {
    size_t eq = part.find('=');
    // Also thrown for an empty part, as in "a=1,,b=2" or a trailing ','.
    if (eq == 0 || eq == std::string::npos)
      QFW_THROW(qfw::BadDataException, 0, "Bad distinguished name format %s", dn.c_str());
    // Leading blanks are cut from the type only; the value keeps blanks and escapes such as "\,".
    size_t begin = part.find_first_not_of(' ');
    rdns.push_back({part.substr(begin, eq - begin), part.substr(eq + 1)});
    part.clear();
  };
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\' && i + 1 < dn.size()) {
      part += dn[i];
      part += dn[++i];
    } else if (dn[i] == ',') {
      finish();
    } else {
      part += dn[i];
    }
  }
  finish();
  return rdns;
}

bool isDomainComponent(const Rdn& rdn) { return strcasecmp(rdn.type.c_str(), "DC") == 0; }

}  // namespace

std::string domainFromDn(const std::string& dn) {
  std::string domain;
  for (const Rdn& rdn : splitDn(dn)) {
    if (!isDomainComponent(rdn)) continue;
    if (!domain.empty()) domain += '.';
    domain += rdn.value;
  }
  return domain;
}

std::string canonicalNameFromDn(const std::string& dn) {
  std::vector<Rdn> rdns = splitDn(dn);
  std::string name = domainFromDn(dn);
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it)
    if (!isDomainComponent(*it)) name += "/" + it->value;
  return name;
}

}  // namespace zendral
