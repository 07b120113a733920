// The catalogue of messages shared with the audit daemon, and its lookup.
#include "lrpc/message_table.h"

#include <iterator>

namespace {

// Short aliases for the row flags; P's value 3 includes S's bit 1, so every privileged row also
// tests as sensitive under a bit check.
constexpr uint32_t S = kMsgFlagSensitive;
constexpr uint32_t P = kMsgFlagPrivileged;

// Rows must stay in strictly ascending id order because lrpc_find_message bisects them, and a row
// out of order or repeated can be missed. Ids are sparse (32 and 45 to 49 are absent, among many),
// so an id is never an index.
constexpr MessageDescriptor kEntries[] = {
    {0, "DISCONNECT", 0},
    {1, "_ProcessAuthChallenge", 0},
    {2, "_ProcessAuthResponse", 0},
    {3, "_ProcessAuthChallenge2", 0},
    {10, "VXPing", 0},
    {20, "VXStop", P},
    {21, "VXStop2", P},
    {30, "VXSessionStart", P},
    {31, "VXSessionStart2", P},
    {33, "VXSessionStart4", P},
    {34, "VXSessionStart5", P},
    {35, "VXSessionStart6", P},
    {36, "VXSessionStart7", P},
    {37, "VXSessionStart8", P},
    {38, "VXSessionStart9", P},
    {39, "VXSessionStart10", P},
    {40, "VXSessionResume", 0},
    {41, "VXSessionResume2", 0},
    {42, "VXSessionResume3", 0},
    {43, "VXSessionResume4", 0},
    {44, "VXSessionResume5", 0},
    {50, "VXSessionData", 0},
    {51, "VXSessionData2", 0},
    {52, "VXSessionData3", 0},
    {60, "VXSessionWSizeChange", 0},
    {61, "VXSessionWSizeChange2", 0},
    {62, "VXSessionWSizeChange3", 0},
    {65, "VXSessionPGID", 0},
    {70, "VXSessionEnd", P},
    {71, "VXSessionPause", P},
    {72, "VXSessionContinue", P},
    {73, "VXSessionKill", P},
    {74, "VXSessionEnd2", P},
    {80, "VXQueryIsDaemonOnline", 0},
    {90, "VXQueryCollectorStatus", 0},
    {91, "VXQueryCollectorStatus2", 0},
    {92, "VXQueryConnectionStatistics", P},
    {93, "VXQueryVxdParameters", 0},
    {94, "VXQueryVxdParameter", 0},
    {100, "VXQueryDBSize", 0},
    {107, "ControlLog2", 0},
    {110, "VXQueryDespoolRate", 0},
    {120, "VXReloadProps", P},
    {121, "VXRebindCollector", P},
    {130, "VXFlushCache", P},
    {140, "VXQueryATDBSize", 0},
    {150, "VXQueryDespoolATRate", 0},
    {151, "VXQuerySpoolInfo", P},
    {160, "VXQueryIsATChannelOnline", 0},
    {170, "VXFlushInstallationInfoCache", P},
    {180, "VXResumeSpool", P},
    {190, "VXQueryVxdActionCount", 0},
    {201, "VXSessionStart11", P},
    {202, "VXSessionStart12", P},
    {203, "VXSessionStart13", P},
    {204, "VXSessionStart14", P},
    {205, "VXSessionStart15", P},
    {206, "VXSessionStart16", P},
    {207, "VXSessionStart17", P},
    {500, "NSSGetPasswdDataByName", S},
    {501, "NSSGetPasswdDataByUID", S},
    {600, "VXQueryIsHooked", 0},
    {601, "VXQueryIsLibauditEnabled", 0},
    {602, "VXEnableLibaudit", P},
    {603, "VXReloadMonitoring", P},
    {610, "VXQueryRunlevel", 0},
    {700, "VXGetAuditLevel", 0},
    {800, "VXQueryIsUserAlwaysPermittedLogin", 0},
    {1210, "AuditTrailSessionData", 0},
    {1211, "AuditTrailPing", 0},
    {1212, "AuditTrailSessionData2", 0},
    {1400, "WatchDogPing", 0},
    {1500, "NSSGetPasswdDataByName2", S},
    {1501, "NSSGetPasswdDataByUID2", S},
    {1600, "VXCacheZuvSecret", 0},
    {1700, "VXQueryIsSessionAudited", 0},
    {1800, "VXQueryIsQagentPreferred", 0},
    {1900, "VXQueryZuvInstallation", 0},
    {2000, "VXQueryOriginalShell", 0},
    {2100, "VXQuerySslConnection", 0},
    {3000, "VXFbSessionStart", P},
    {3050, "VXFbSessionResume", P},
    {3100, "VXFbSessionEnd", P},
    {3200, "VXFbFrame", 0},
    {3300, "VXFbRectangle", 0},
    {3400, "VXFbAppInfo", 0},
    {3500, "VXQueryIsFbSessionAuditEnabled", 0},
};
// Pins the row count at 87, the figure the header and the catalogue test also state, so adding or
// removing a row fails to compile until those agree.
static_assert(std::size(kEntries) == 87);

// The count is taken from the array itself, so it always matches the rows.
constexpr MessageTable kTable{static_cast<uint32_t>(std::size(kEntries)), kEntries};

}  // namespace

// Bisects the half-open range [lo, hi). Looking up 600 in the 87 rows probes index 43 (id 121), 65
// (610), 54 (203), 60 (501), 63 (602) and 62 (601), then finds it at 61. A null table, null rows,
// a count of zero, or any id between or beyond the rows gives null.
const MessageDescriptor* lrpc_find_message(const MessageTable* table, uint32_t id) {
  if (table == nullptr || table->entries == nullptr) return nullptr;
  uint32_t lo = 0, hi = table->count;
  while (lo < hi) {
    // Adding half the gap to lo keeps the midpoint from overflowing uint32_t.
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t midId = table->entries[mid].id;
    if (midId == id) return &table->entries[mid];
    if (midId < id) lo = mid + 1; else hi = mid;
  }
  return nullptr;
}

// Every call returns the same pointer to the static table, which the caller must not free.
const MessageTable* vxMessageTable() { return &kTable; }
