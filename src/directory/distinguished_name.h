// Distinguished-name helpers: the DNS domain of an object (its DC= parts)
// and its canonical name ("example.test/Services/Audit").
#pragma once

#include <string>

namespace zendral {

// "CN=a,OU=b,DC=example,DC=test" -> "example.test". Throws qfw::BadDataException.
std::string domainFromDn(const std::string& dn);
// "CN=a,OU=b,DC=example,DC=test" -> "example.test/b/a". Throws qfw::BadDataException.
std::string canonicalNameFromDn(const std::string& dn);

}  // namespace zendral
