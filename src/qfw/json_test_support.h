// A strict JSON reader for tests of the writer: whether a text is exactly
// one JSON value (RFC 8259), and the strings in it, decoded, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qfw::jsontest {

/// The length of the well-formed UTF-8 character at the start of `rest`,
/// 0 when there is none; decoded by code point, apart from the writer's way.
inline size_t utf8CharLength(std::string_view rest) {
  if (rest.empty()) return 0;
  auto b = [&rest](size_t i) { return static_cast<unsigned char>(rest[i]); };
  size_t n = b(0) < 0x80 ? 1 : (b(0) & 0xE0) == 0xC0 ? 2 : (b(0) & 0xF0) == 0xE0 ? 3 : (b(0) & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || rest.size() < n) return 0;
  uint32_t cp = n == 1 ? b(0) : b(0) & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

/// What a string of `bytes` must read back as: each byte that starts no
/// well-formed character replaced by U+FFFD.
inline std::string withReplacements(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    size_t n = utf8CharLength(bytes);
    out += n ? bytes.substr(0, n) : std::string_view("\xef\xbf\xbd");
    bytes.remove_prefix(n ? n : 1);
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  /// The decoded strings (keys and values) when the text is one valid JSON value.
  std::optional<std::vector<std::string>> read() {
    if (!value(0)) return std::nullopt;
    space();
    if (at_ != s_.size()) return std::nullopt;
    return strings_;
  }

 private:
  bool more() const { return at_ < s_.size(); }
  char peek() const { return more() ? s_[at_] : '\0'; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (depth > 64) return false;
    space();
    switch (peek()) {
      case '{': return container('}', depth, true);
      case '[': return container(']', depth, false);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool container(char close, int depth, bool object) {
    ++at_;
    space();
    if (peek() == close) return ++at_, true;
    for (;;) {
      if (object) {
        space();
        if (peek() != '"' || !string()) return false;
        space();
        if (peek() != ':') return false;
        ++at_;
      }
      if (!value(depth + 1)) return false;
      space();
      if (peek() == close) return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool digits() {
    size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  bool number() {
    if (peek() == '-') ++at_;
    if (peek() == '0') ++at_;
    else if (!digits()) return false;
    if (peek() == '.' && (++at_, !digits())) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<uint32_t> hex4() {
    if (s_.size() - at_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  static void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool escape(std::string& out) {
    char c = more() ? s_[at_++] : '\0';
    const std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
    if (size_t i = simple.find(c); c != '\0' && i != std::string_view::npos) return out += meant[i], true;
    if (c != 'u') return false;
    std::optional<uint32_t> cp = hex4();
    if (!cp) return false;
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;  // a lone low surrogate
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (!literal("\\u")) return false;
      std::optional<uint32_t> low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    putUtf8(out, *cp);
    return true;
  }

  // Raw bytes must be well-formed UTF-8 and no control character.
  bool rawCharacter(std::string& out) {
    size_t n = utf8CharLength(s_.substr(at_));
    if (n == 0 || static_cast<unsigned char>(peek()) < 0x20) return false;
    out.append(s_.substr(at_, n));
    at_ += n;
    return true;
  }

  bool string() {
    ++at_;
    std::string decoded;
    while (more() && peek() != '"') {
      bool ok = peek() == '\\' ? (++at_, escape(decoded)) : rawCharacter(decoded);
      if (!ok) return false;
    }
    if (!more()) return false;
    ++at_;
    strings_.push_back(std::move(decoded));
    return true;
  }

  std::string_view s_;
  size_t at_ = 0;
  std::vector<std::string> strings_;
};

/// The decoded strings of `text`, or nothing when it is not exactly one valid JSON value.
inline std::optional<std::vector<std::string>> readJson(std::string_view text) { return Reader(text).read(); }

}  // namespace qfw::jsontest
