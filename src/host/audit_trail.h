// Audit-trail events through the product's proxy library, loaded at run time.
#pragma once

#include <cstdarg>
#include <string>

namespace vx::host {

inline constexpr int kEventTypeString = 8;  // parameter type code: NUL-terminated string
inline constexpr int kEventTypeEnd = 0;     // ends the parameter list

// Sends one event; parameters are (type code, value) pairs ended by type code 0.
// Never throws for a failed send.
void SendAuditTrailEvent2(const char* category, int eventId, const char* userName, int extra, ...);
void VSendAuditTrailEvent2(const char* category, int eventId, const char* userName, int extra, va_list params);

// One event of category "Quorvane Commands": parameters are the target (an
// empty one is sent as "NSS"), then the message when it is not empty.
void sendCommandsEvent(int eventId, const std::string& message, const std::string& target);

inline constexpr int kEventEnableDone = 0;
inline constexpr int kEventEnableFailed = 1;
inline constexpr int kEventDisableDone = 100;
inline constexpr int kEventDisableFailed = 101;

}  // namespace vx::host
