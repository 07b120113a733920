/*
 * Sends audit-trail events through the proxy loader; an unavailable library or a failed send only
 * writes a debug log. Each event carries the product name, the process id and a user: the given
 * name, else the real user's login name. sendCommandsEvent builds the type-coded parameter lists
 * for the commands category.
 */
#include "host/audit_trail.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "host/at_proxy_loader.h"
#include "log/logger.h"

namespace vx::host {
namespace {

constexpr const char* kProductName = "Quorvane Suite";
constexpr const char* kCommandsCategory = "Quorvane Commands";

// The real user's login name, or "uid N" when the password database has none.
std::string callingUserName(int eventId, const qfw::LoggerPtr& log) {
  uid_t uid = getuid();
  // getpwuid's result points at static storage, so the name is copied into the returned string at
  // once.
  if (struct passwd* pw = getpwuid(uid); pw && pw->pw_name) return pw->pw_name;
  std::string name = "uid " + std::to_string(uid);
  QLOG(log, Debug, "Failed to get username of %s when sending audit trail event (eventID: %d)", name.c_str(), eventId);
  return name;
}

}  // namespace

void VSendAuditTrailEvent2(const char* category, int eventId, const char* userName, int extra, va_list params) {
  auto log = qfw::getLogger("atproxy.libloader");
  ATProxyLibLoader& loader = ATProxyLibLoader::getInstance();
  if (!loader.isAvailable()) {
    QLOG(log, Debug, "Audit trail proxy library is unavailable.");
    return;
  }
  int pid = getpid();
  // A null userName and an empty one both fall back to the real user.
  std::string user = (userName && *userName) ? userName : callingUserName(eventId, log);
  int rc = loader.atProxySetAuditTrailEvent(kProductName, category, eventId, 0, 0, user.c_str(), 0, extra, pid, params);
  if (rc != 0) QLOG(log, Debug, "Failed to send audit trail event (eventID: %d). Return code: %d", eventId, rc);
}

void SendAuditTrailEvent2(const char* category, int eventId, const char* userName, int extra, ...) {
  va_list params;
  va_start(params, extra);
  VSendAuditTrailEvent2(category, eventId, userName, extra, params);
  va_end(params);
}

void sendCommandsEvent(int eventId, const std::string& message, const std::string& target) {
  // Parameter lists are type-code/value pairs ended by kEventTypeEnd: an empty message sends 8,
  // target, 0; otherwise 8, target, 8, message, 0.
  const char* targetText = target.empty() ? "NSS" : target.c_str();
  if (message.empty()) {
    SendAuditTrailEvent2(kCommandsCategory, eventId, nullptr, 0, kEventTypeString, targetText, kEventTypeEnd);
  } else {
    SendAuditTrailEvent2(kCommandsCategory, eventId, nullptr, 0, kEventTypeString, targetText, kEventTypeString,
                         message.c_str(), kEventTypeEnd);
  }
}

}  // namespace vx::host
