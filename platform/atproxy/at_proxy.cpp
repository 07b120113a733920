// Audit-trail proxy stand-in: every event becomes one syslog record
// (facility authpriv) whose text is a one-line JSON object.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#ifndef ATPROXY_VERSION_MAJOR
#define ATPROXY_VERSION_MAJOR 1
#endif
#define ATPROXY_VERSION_MINOR 2
#define ATPROXY_VERSION_PATCH 0

namespace {

// Pairs of this type carry a const char* value, and the loop in parametersJson accepts no other
// type.
constexpr int kTypeString = 8;

// Holds the last record built, so each event overwrites the string of the previous one.
struct Context {
  std::string record;
};

// A null text is written as an empty JSON string. Bytes 0x80 and above pass through unchanged.
void appendJsonString(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text ? text : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Reads (type, value) pairs up to the end marker (type 0); a type it does
// not know ends the list too, since its value's size is unknown.
std::string parametersJson(va_list params) {
  std::string out = "[";
  bool first = true;
  // Each value is read only after its type tag, so the list stops at the first tag that is not
  // kTypeString, the end marker included.
  for (int type = va_arg(params, int); type == kTypeString; type = va_arg(params, int)) {
    if (!first) out += ',';
    appendJsonString(out, va_arg(params, const char*));
    first = false;
  }
  return out + "]";
}

int compareVersion(int major, int minor, int patch) {
  if (ATPROXY_VERSION_MAJOR != major) return ATPROXY_VERSION_MAJOR < major ? -1 : 1;
  if (ATPROXY_VERSION_MINOR != minor) return ATPROXY_VERSION_MINOR < minor ? -1 : 1;
  if (ATPROXY_VERSION_PATCH != patch) return ATPROXY_VERSION_PATCH < patch ? -1 : 1;
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ATProxyGetVersion(int* major, int* minor, int* patch) {
  // Nothing is written unless all three outputs are given.
  if (!major || !minor || !patch) return 1;
  *major = ATPROXY_VERSION_MAJOR;
  *minor = ATPROXY_VERSION_MINOR;
  *patch = ATPROXY_VERSION_PATCH;
  return 0;
}

// Sets *result to 0 when this library is at least the given version.
__attribute__((visibility("default"))) int ATProxyCheckVersion(int* result, int major, int minor, int patch) {
  // The return value is the call status and *result is the answer. Asking for 1.1.9 compares to 1
  // and sets 0, while asking for 1.3.0 compares to -1 and sets 1.
  if (!result) return 1;
  *result = compareVersion(major, minor, patch) >= 0 ? 0 : 1;
  return 0;
}

// The opaque pointer is a Context, to be released with ATProxyFreeATContext.
__attribute__((visibility("default"))) int ATProxyInitATContext(void** context) {
  if (!context) return 1;
  *context = new (std::nothrow) Context;
  return *context ? 0 : 1;
}

#ifndef ATPROXY_OMIT_FREE
__attribute__((visibility("default"))) int ATProxyFreeATContext(void** context) {
  if (!context) return 1;
  // Deleting null is harmless, and the pointer is cleared so a second free through it does
  // nothing.
  delete static_cast<Context*>(*context);
  *context = nullptr;
  return 0;
}
#endif

// The unnamed int parameters are ignored.
__attribute__((visibility("default"))) int ATProxySetAuditTrailEvent2(void* context, const char* product,
                                                                      const char* category, int eventId, int, int,
                                                                      const char* user, int, int, int pid,
                                                                      va_list params) {
  if (!context) return 1;
  std::string& record = static_cast<Context*>(context)->record;
  record = "{\"product\":";
  appendJsonString(record, product);
  record += ",\"category\":";
  appendJsonString(record, category);
  record += ",\"id\":" + std::to_string(eventId) + ",\"user\":";
  appendJsonString(record, user);
  // The parameter list is consumed here, after the fixed fields.
  record += ",\"pid\":" + std::to_string(pid) + ",\"parameters\":" + parametersJson(params) + "}";
  // Passing the record through "%s" keeps any '%' in event text from being read as a format
  // directive.
  syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", record.c_str());
  return 0;
}

}  // extern "C"
