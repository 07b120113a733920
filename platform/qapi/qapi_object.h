// Objects and searches of the QAPI stand-in: directory entries copied out of
// libldap results, so callers own plain memory released by qksFree*.
#pragma once

#include <ldap.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qapi_config.h"

struct qks_session {
  LDAP* ld = nullptr;
  qapi::Config config;
  ~qks_session();
};

struct qks_object {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attributes;  // names lower-cased
  const std::vector<std::string>* find(const std::string& name) const;
};

struct qks_search {
  std::deque<std::unique_ptr<qks_object>> pending;
  int32_t total = 0;
};

namespace qapi {

// Maps an LDAP result code to a QKS status.
int32_t statusFromLdap(int rc);

// Runs one synchronous search and appends the entries found to out.
int32_t searchInto(qks_session* session, const std::string& base, int scope, const std::string& filter,
                   const char** attributes, std::deque<std::unique_ptr<qks_object>>& out);

// Display form of a 16-byte wire-order object GUID ("xxxxxxxx-xxxx-..."); a
// value of another length as its plain hex digits.
std::string guidText(const std::string& wire);
// "<GUID=32 hex digits>" -> the 16 wire bytes; false when malformed.
bool guidFromExtendedDn(const std::string& dn, std::string& wire);
// An LDAP filter value matching the bytes exactly ("\\xx" per byte).
std::string escapeFilterBytes(const std::string& bytes);

}  // namespace qapi
