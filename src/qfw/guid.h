// 16-byte directory GUID in storage order, its text parser and the two text
// forms the directory uses (display form and extended-DN form).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace qfw {

struct Guid {
  std::array<uint8_t, 16> bytes{};

  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (optionally in braces) or
  // 32 hex digits, either case. Throws qfw::BadDataException otherwise.
  static Guid parse(std::string_view text);

  // The four 32-bit words, read in storage order.
  uint32_t word(int index) const;
  bool isZero() const;

  // Lower-case hex in storage order with '-' after bytes 4, 6, 8 and 10.
  std::string toString() const;
  // "<GUID=" + 32 hex digits of bytes 3,2,1,0,5,4,7,6,8..15 + ">".
  std::string toExtendedDn() const;

  auto operator<=>(const Guid&) const = default;
};

}  // namespace qfw
