// The message catalogue: sorted, complete, flags where the daemon expects them.
#include <gtest/gtest.h>

#include <string>

#include "lrpc/lrpc.h"

namespace {

// Order is checked as strictly ascending, so a duplicate id fails as well. Each row must be found
// at its own address, while 32 (between 31 and 33), 4000 (past 3500) and a null table must miss.
TEST(MessageTable, SortedWithLookupsAndFlags) {
  const MessageTable* t = vxMessageTable();
  ASSERT_EQ(t->count, 87u);
  for (uint32_t i = 1; i < t->count; ++i) EXPECT_LT(t->entries[i - 1].id, t->entries[i].id);
  for (uint32_t i = 0; i < t->count; ++i) EXPECT_EQ(lrpc_find_message(t, t->entries[i].id), &t->entries[i]);
  EXPECT_EQ(lrpc_find_message(t, 32), nullptr);
  EXPECT_EQ(lrpc_find_message(t, 4000), nullptr);
  EXPECT_EQ(lrpc_find_message(nullptr, 10), nullptr);

  struct Case {
    uint32_t id;
    const char* name;
    uint32_t flags;
  };
  // Samples spanning the id range: flags of 3 mark the privileged rows, and 1 marks the
  // sensitive-only name lookups.
  const Case cases[] = {
      {0, "DISCONNECT", 0},          {3, "_ProcessAuthChallenge2", 0}, {20, "VXStop", 3},
      {39, "VXSessionStart10", 3},   {44, "VXSessionResume5", 0},      {92, "VXQueryConnectionStatistics", 3},
      {207, "VXSessionStart17", 3},  {500, "NSSGetPasswdDataByName", 1}, {600, "VXQueryIsHooked", 0},
      {603, "VXReloadMonitoring", 3}, {1501, "NSSGetPasswdDataByUID2", 1}, {3100, "VXFbSessionEnd", 3},
      {3500, "VXQueryIsFbSessionAuditEnabled", 0},
  };
  for (const Case& c : cases) {
    const MessageDescriptor* d = lrpc_find_message(t, c.id);
    ASSERT_NE(d, nullptr) << c.id;
    EXPECT_STREQ(d->name, c.name);
    EXPECT_EQ(d->flags, c.flags) << c.name;
  }
  // These are exact-value counts: 35 rows equal 3 and 4 rows equal 1, and rows with any other
  // value count in neither.
  int privileged = 0, sensitiveOnly = 0;
  for (uint32_t i = 0; i < t->count; ++i) {
    privileged += t->entries[i].flags == 3;
    sensitiveOnly += t->entries[i].flags == 1;
  }
  EXPECT_EQ(privileged, 35);
  EXPECT_EQ(sensitiveOnly, 4);
}

// Message errors have texts at 200 and 207, and session errors from 401 to 428; 208, 400 and 429
// give null. Signing modes parse the casings shown as 2, 1 and 0, and an unknown word or null
// gives 0.
TEST(LrpcTexts, ErrorTextsAndSigningModes) {
  EXPECT_STREQ(lrpc_msg_error_text(200), "Out of memory");
  EXPECT_STREQ(lrpc_msg_error_text(207), "Message invalid");
  EXPECT_EQ(lrpc_msg_error_text(208), nullptr);
  EXPECT_STREQ(lrpc_session_error_text(401), "Socket path does not exist");
  EXPECT_STREQ(lrpc_session_error_text(414),
               "Bad magic number in communication, potential network or byte order issue");
  EXPECT_STREQ(lrpc_session_error_text(423), "Message sequence number mismatch");
  EXPECT_STREQ(lrpc_session_error_text(428), "Will retry");
  EXPECT_EQ(lrpc_session_error_text(400), nullptr);
  EXPECT_EQ(lrpc_session_error_text(429), nullptr);
  EXPECT_EQ(lrpc_signing_mode("REQUIRED"), 2);
  EXPECT_EQ(lrpc_signing_mode("Allowed"), 1);
  EXPECT_EQ(lrpc_signing_mode("disabled"), 0);
  EXPECT_EQ(lrpc_signing_mode("yes"), 0);
  EXPECT_EQ(lrpc_signing_mode(nullptr), 0);
}

}  // namespace
