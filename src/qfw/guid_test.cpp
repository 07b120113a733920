/*
 * Checks both text forms on known bytes, every accepted input and a set of refused ones, isZero,
 * and a parse round trip.
 */
#include "qfw/guid.h"

#include <gtest/gtest.h>

#include "qfw/exceptions.h"

namespace {

qfw::Guid counting() {
  qfw::Guid guid;
  for (int i = 0; i < 16; ++i) guid.bytes[i] = static_cast<uint8_t>(i);
  return guid;
}

TEST(Guid, TextFormsOfCountingBytes) {
  EXPECT_EQ(counting().toString(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // The first four bytes come out reversed and bytes 4-5 and 6-7 swapped, as kWireOrder lists.
  EXPECT_EQ(counting().toExtendedDn(), "<GUID=030201000504070608090a0b0c0d0e0f>");
}

TEST(Guid, ParsesEveryAcceptedForm) {
  for (const char* text : {"00010203-0405-0607-0809-0a0b0c0d0e0f", "00010203-0405-0607-0809-0A0B0C0D0E0F",
                           "{00010203-0405-0607-0809-0a0b0c0d0e0f}", "000102030405060708090a0b0c0d0e0f"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(qfw::Guid::parse(text), counting());
  }
}

TEST(Guid, RefusesMalformedText) {
  // Each is refused for one reason: a length of 35, 37 or 33, a dash off its place, a non-hex
  // digit, an unmatched brace that is therefore not stripped, or '+' where a dash belongs.
  for (const char* text : {"", "00010203-0405-0607-0809-0a0b0c0d0e0", "00010203-0405-0607-0809-0a0b0c0d0e0f0",
                           "0001020304-05-0607-0809-0a0b0c0d0e0f", "00010203-0405-0607-0809-0a0b0c0d0e0g",
                           "{00010203-0405-0607-0809-0a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f-",
                           "00010203+0405-0607-0809-0a0b0c0d0e0f"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(qfw::Guid::parse(text), qfw::BadDataException);
  }
}

TEST(Guid, ZeroMeansNoWordSet) {
  qfw::Guid guid;
  EXPECT_TRUE(guid.isZero());
  guid.bytes[15] = 1;  // the last word alone
  EXPECT_FALSE(guid.isZero());
}

TEST(Guid, DisplayFormRoundTrips) {
  qfw::Guid guid = qfw::Guid::parse("5b0c8f2e-7a41-4c6d-9e13-2f4a6b8c0d1e");
  EXPECT_EQ(qfw::Guid::parse(guid.toString()), guid);
  // The permutation at work: 5b0c8f2e becomes 2e8f0c5b, 7a41 becomes 417a and 4c6d becomes 6d4c,
  // while the last eight bytes keep their order.
  EXPECT_EQ(guid.toExtendedDn(), "<GUID=2e8f0c5b417a6d4c9e132f4a6b8c0d1e>");
}

}  // namespace
