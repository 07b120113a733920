/*
 * Copies libldap search results into owned qks_object values and maps LDAP result codes to QKS
 * statuses. It also converts object GUIDs between wire bytes, display text, the "<GUID=...>" DN
 * form and filter escapes. Attribute names are lower-cased both when entries are stored and when
 * find looks them up, so lookups ignore case.
 */
#include "qapi_object.h"

#include <algorithm>
#include <cctype>

#include "directory/qapi_api.h"

qks_session::~qks_session() {
  // The session owns its LDAP handle, so destroying a half-opened session still unbinds it.
  if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

const std::vector<std::string>* qks_object::find(const std::string& name) const {
  std::string key = name;
  // Lower-cased to match the keys objectFromEntry stores.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &it->second;
}

namespace qapi {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::unique_ptr<qks_object> objectFromEntry(LDAP* ld, LDAPMessage* entry) {
  auto object = std::make_unique<qks_object>();
  if (char* dn = ldap_get_dn(ld, entry)) {
    object->dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, entry, &ber); name; name = ldap_next_attribute(ld, entry, ber)) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // operator[] creates the entry before any values are read, so an attribute that returns no
    // values still appears, with an empty list.
    std::vector<std::string>& values = object->attributes[key];
    if (berval** raw = ldap_get_values_len(ld, entry, name)) {
      // Values are copied with their length, so binary values such as objectGUID keep embedded
      // zero bytes.
      for (berval** v = raw; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
      ldap_value_free_len(raw);
    }
    ldap_memfree(name);
  }
  if (ber) ber_free(ber, 0);
  return object;
}

}  // namespace

int32_t statusFromLdap(int rc) {
  switch (rc) {
    case LDAP_SUCCESS: return QKS_OK;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE: return QKS_E_SERVER_DOWN;
    case LDAP_NO_SUCH_OBJECT: return QKS_E_NO_SUCH_OBJECT;
    case LDAP_FILTER_ERROR: return QKS_E_BAD_FILTER;
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_STRONG_AUTH_REQUIRED: return QKS_E_AUTH;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED: return QKS_E_TIMEOUT;
    case LDAP_NO_MEMORY: return QKS_E_NO_MEMORY;
    case LDAP_INVALID_DN_SYNTAX: return QKS_E_BAD_DN;
    // Any code not listed, a referral result among them, becomes QKS_E_DIRECTORY.
    default: return QKS_E_DIRECTORY;
  }
}

int32_t searchInto(qks_session* session, const std::string& base, int scope, const std::string& filter,
                   const char** attributes, std::deque<std::unique_ptr<qks_object>>& out) {
  // objectGUID is always fetched so that "_GUID" can be answered.
  std::vector<char*> names;
  // libldap takes a null-terminated char* array. A null attributes pointer leaves only objectGUID
  // requested, and guidName must outlive the search call.
  for (const char** a = attributes; a && *a; ++a) names.push_back(const_cast<char*>(*a));
  std::string guidName = "objectGUID";
  names.push_back(guidName.data());
  names.push_back(nullptr);
  LDAPMessage* result = nullptr;
  int rc = ldap_search_ext_s(session->ld, base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr, nullptr,
                             nullptr, LDAP_NO_LIMIT, &result);
  // Entries are appended only on full success, so a failed search adds nothing but its result
  // message is still freed.
  if (rc == LDAP_SUCCESS)
    for (LDAPMessage* e = ldap_first_entry(session->ld, result); e; e = ldap_next_entry(session->ld, e))
      out.push_back(objectFromEntry(session->ld, e));
  if (result) ldap_msgfree(result);
  return statusFromLdap(rc);
}

std::string guidText(const std::string& wire) {
  // The first four bytes are reversed and the next two pairs are swapped, while the last eight
  // keep their order. Wire bytes 00 01 … 0f give "03020100-0504-0706-0809-0a0b0c0d0e0f".
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text;
  if (wire.size() != 16) {
    // Not a GUID's length: passed on as its hex digits, which no GUID parser takes.
    for (unsigned char b : wire) text += {kHex[b >> 4], kHex[b & 15]};
    return text;
  }
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    unsigned char b = static_cast<unsigned char>(wire[order[i]]);
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

bool guidFromExtendedDn(const std::string& dn, std::string& wire) {
  const std::string prefix = "<GUID=";
  // The length must be exactly "<GUID=" plus 32 digits plus ">", which is 39 characters.
  if (dn.size() != prefix.size() + 33 || dn.compare(0, prefix.size(), prefix) != 0 || dn.back() != '>') return false;
  wire.clear();
  for (size_t i = prefix.size(); i < prefix.size() + 32; i += 2) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) ? std::stoi(std::string(1, c), nullptr, 16) : -1; };
    int hi = hex(dn[i]), lo = hex(dn[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Digit pairs become bytes in the order written, with no reordering: "<GUID=0011…>" starts
    // with bytes 0x00 and 0x11.
    wire += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::string escapeFilterBytes(const std::string& bytes) {
  std::string text;
  for (unsigned char b : bytes) {
    // Every byte is escaped, including printable ones, so bytes 0x41 0xff become "\41\ff".
    text += '\\';
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace qapi
