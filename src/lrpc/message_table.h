// The catalogue of messages that the tool and the audit daemon share:
// ids, names and flags, found by binary search on the id.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMsgFlagSensitive = 1;   // buffers zeroed before release
inline constexpr uint32_t kMsgFlagPrivileged = 3;  // sensitive, and only for authenticated peers
inline constexpr uint32_t kMsgFlagOneWay = 4;      // no reply is awaited

struct MessageDescriptor {
  uint32_t id;
  const char* name;
  uint32_t flags;
};

struct MessageTable {
  uint32_t count;
  const MessageDescriptor* entries;  // sorted by id, ascending
};

// The descriptor of id, or null when the table has none.
const MessageDescriptor* lrpc_find_message(const MessageTable* table, uint32_t id);

// The program's table of 87 messages.
const MessageTable* vxMessageTable();

// Ids the tool and the daemon use by name.
enum VxMessageId : uint16_t {
  kMsgDisconnect = 0,
  kMsgProcessAuthChallenge2 = 3,
  kMsgVXPing = 10,
  kMsgVXStop = 20,
  kMsgVXStop2 = 21,
  kMsgVXQueryIsDaemonOnline = 80,
  kMsgVXQueryCollectorStatus = 90,
  kMsgVXQueryCollectorStatus2 = 91,
  kMsgVXQueryConnectionStatistics = 92,
  kMsgVXQueryVxdParameter = 94,
  kMsgVXQueryDBSize = 100,
  kMsgVXQueryDespoolRate = 110,
  kMsgVXReloadProps = 120,
  kMsgVXRebindCollector = 121,
  kMsgVXFlushCache = 130,
  kMsgVXQueryATDBSize = 140,
  kMsgVXQuerySpoolInfo = 151,
  kMsgVXQueryIsATChannelOnline = 160,
  kMsgVXFlushInstallationInfoCache = 170,
  kMsgVXResumeSpool = 180,
  kMsgVXQueryVxdActionCount = 190,
  kMsgVXQueryIsHooked = 600,
  kMsgVXGetAuditLevel = 700,
};
