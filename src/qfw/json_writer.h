// Writes one JSON text into a string: objects, arrays, strings, integers,
// booleans and null, compact, in the order the caller gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qfw {

/// Appends `bytes` as a JSON string literal. Quote, backslash and every
/// control character are escaped; well-formed UTF-8 passes unchanged; each
/// byte that is not part of a well-formed UTF-8 sequence (a stray
/// continuation byte, a truncated or overlong sequence, a surrogate, a code
/// point past U+10FFFF) becomes one \ufffd, so any bytes give valid JSON.
void appendJsonString(std::string& out, std::string_view bytes);

/// Builds a JSON text. Inside an object every value follows key(); the
/// caller closes what it opens. The commas are the writer's business.
class JsonWriter {
 public:
  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& stringOrNull(const std::optional<std::string>& text) { return text ? string(*text) : null(); }
  JsonWriter& number(int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  /// The text written so far; a whole JSON text once every container is closed.
  const std::string& text() const { return out_; }

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void beforeValue();

  std::string out_;
  std::vector<bool> hasElement_;  // one per open container
  bool afterKey_ = false;
};

}  // namespace qfw
