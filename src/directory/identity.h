// A directory identity: an object GUID with an optional domain, written
// "guid" or "guid@domain" (trusted agents and servers, the policy value).
#pragma once

#include <string>

#include "qfw/guid.h"

namespace zendral {

struct DirectoryIdentity {
  qfw::Guid guid;
  std::string domain;

  // Throws qfw::BadDataException "Expecting guid@domain, not %s".
  static DirectoryIdentity parse(const std::string& text);
  // No installation is named: all-zero GUID and no domain.
  bool isSet() const { return !guid.isZero() || !domain.empty(); }
  // Display form of the GUID, then " in domain " and the domain when there is one.
  std::string toString() const;

  bool operator==(const DirectoryIdentity&) const = default;
};

}  // namespace zendral
