#include "qfw/json_writer.h"

#include <cstdio>

namespace qfw {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t utf8SequenceLength(std::string_view s) {
  // Reads s[0] without a check, so s must not be empty; appendJsonString only calls it while bytes
  // are left.
  auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;                       // a continuation byte, an overlong two-byte lead or past U+10FFFF
  if (lead == 0xE0) low = 0xA0;        // overlong
  else if (lead == 0xED) high = 0x9F;  // surrogates
  else if (lead == 0xF0) low = 0x90;   // overlong
  else if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  // The size check comes first, so byte(1) is never read past the end. Example "\xe0\x80\xaf":
  // lead 0xE0 sets low to 0xA0, 0x80 is below it, so the result is 0.
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      char code[8];
      snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes) {
  out += '"';
  while (!bytes.empty()) {
    unsigned char c = static_cast<unsigned char>(bytes[0]);
    size_t length = utf8SequenceLength(bytes);
    if (length == 0) {
      out += "\\ufffd";
      length = 1;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      appendEscaped(out, c);
    } else {
      out.append(bytes.data(), length);
    }
    bytes.remove_prefix(length);
  }
  out += '"';
}

void JsonWriter::beforeValue() {
  // A value after key() takes no comma, and key() has already marked the container as having an
  // element.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty() && hasElement_.back()) out_ += ',';
  if (!hasElement_.empty()) hasElement_.back() = true;
}

JsonWriter& JsonWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  if (!hasElement_.empty()) hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::number(int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace qfw
