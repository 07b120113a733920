/*
 * Turns "guid" or "guid@domain" text into a DirectoryIdentity and back into display text. A second
 * '@' and a GUID that fails to parse both end in the same BadDataException message, so callers see
 * one error form.
 */
#include "directory/identity.h"

#include "qfw/exceptions.h"

namespace zendral {

DirectoryIdentity DirectoryIdentity::parse(const std::string& text) {
  size_t at = text.find('@');
  bool onePart = at == std::string::npos;
  if (!onePart && text.find('@', at + 1) != std::string::npos)
    QFW_THROW(qfw::BadDataException, 0, "Expecting guid@domain, not %s", text.c_str());
  DirectoryIdentity identity;
  try {
    identity.guid = qfw::Guid::parse(onePart ? text : text.substr(0, at));
  } catch (const qfw::BadDataException&) {
    QFW_THROW(qfw::BadDataException, 0, "Expecting guid@domain, not %s", text.c_str());
  }
  // Text ending in "@" leaves the domain empty.
  if (!onePart) identity.domain = text.substr(at + 1);
  return identity;
}

std::string DirectoryIdentity::toString() const {
  std::string text = guid.toString();
  if (!domain.empty()) text += " in domain " + domain;
  return text;
}

}  // namespace zendral
