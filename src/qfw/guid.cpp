/*
 * Parses and prints 16-byte GUIDs. parse strips optional braces and picks the dashed or plain
 * layout by length. readDigits then fills the bytes in storage order. toString prints them in that
 * order, while toExtendedDn prints them in the permuted order listed in kWireOrder.
 */
#include "qfw/guid.h"

#include <cstring>

#include "qfw/exceptions.h"

namespace qfw {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Byte order of the hex digits in the extended-DN form (the wire order of the object GUID).
constexpr int kWireOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping '-' only at the positions of the dashed form.
bool readDigits(std::string_view text, bool dashed, Guid& out) {
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes sit before bytes 4, 6, 8 and 10, at text offsets 8, 13, 18 and 23; the length checks
    // in parse (36 dashed, 32 plain) keep every index read here in range.
    if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    int hi = hexValue(text[pos]), lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return true;
}

void appendHex(std::string& out, uint8_t byte) {
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

}  // namespace

Guid Guid::parse(std::string_view text) {
  std::string_view body = text;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') body = body.substr(1, body.size() - 2);
  Guid guid;
  // A 36-character body must be the dashed form and a 32-character body the plain one; any other
  // length is refused, such as 37 when only one brace is present and so none is stripped.
  bool ok = (body.size() == 36 && readDigits(body, true, guid)) || (body.size() == 32 && readDigits(body, false, guid));
  if (!ok) QFW_THROW(qfw::BadDataException, -1, "Bad GUID format %.*s", static_cast<int>(text.size()), text.data());
  return guid;
}

uint32_t Guid::word(int index) const {
  uint32_t value;
  // memcpy reads the word in host byte order without needing the bytes to be aligned.
  std::memcpy(&value, bytes.data() + 4 * index, sizeof value);
  return value;
}

bool Guid::isZero() const { return (word(0) | word(1) | word(2) | word(3)) == 0; }

std::string Guid::toString() const {
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    appendHex(text, bytes[i]);
  }
  return text;
}

std::string Guid::toExtendedDn() const {
  std::string text = "<GUID=";
  // Example: bytes 00 to 0f print as 03020100, 0504, 0706, then 08 to 0f unchanged.
  for (int i : kWireOrder) appendHex(text, bytes[i]);
  text += '>';
  return text;
}

}  // namespace qfw
