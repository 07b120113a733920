// Fuzz target: JSON documents built from the input (each byte an operation,
// strings and keys taken from the bytes that follow). Whatever is written,
// the text is one valid JSON value and its strings read back as written,
// each malformed UTF-8 byte replaced.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qfw/json_test_support.h"
#include "qfw/json_writer.h"

namespace {

class Builder {
 public:
  explicit Builder(std::string_view input) : in_(input) {}

  void run() {
    while (!in_.empty()) step(take());
    while (!open_.empty()) close();
  }
  const qfw::JsonWriter& writer() const { return writer_; }
  const std::vector<std::string>& expected() const { return expected_; }

 private:
  unsigned char take() {
    unsigned char c = static_cast<unsigned char>(in_[0]);
    in_.remove_prefix(1);
    return c;
  }
  std::string bytes() {
    if (in_.empty()) return {};
    size_t wanted = take() % 16;
    size_t n = std::min(wanted, in_.size());
    std::string text(in_.substr(0, n));
    in_.remove_prefix(n);
    return text;
  }
  // Inside an object each value gets its key first; at the top only one value.
  bool mayAddValue() {
    if (open_.empty()) return !topWritten_ && (topWritten_ = true);
    if (open_.back()) written(bytes(), true);
    return true;
  }
  void written(const std::string& text, bool key) {
    key ? writer_.key(text) : writer_.string(text);
    expected_.push_back(qfw::jsontest::withReplacements(text));
  }
  void close() {
    open_.back() ? writer_.endObject() : writer_.endArray();
    open_.pop_back();
  }

  void step(unsigned char op) {
    if (op % 8 == 7) {
      if (!open_.empty()) close();
      return;
    }
    if (open_.size() >= 32 || !mayAddValue()) return;
    switch (op % 8) {
      case 0:
        writer_.beginObject();
        open_.push_back(true);
        break;
      case 1:
        writer_.beginArray();
        open_.push_back(false);
        break;
      case 2: written(bytes(), false); break;
      case 3: {
        int64_t value = 0;
        std::string raw = bytes();
        std::memcpy(&value, raw.data(), std::min(raw.size(), sizeof value));
        writer_.number(value);
        break;
      }
      case 4: writer_.boolean(op & 8); break;
      default: writer_.null(); break;
    }
  }

  std::string_view in_;
  qfw::JsonWriter writer_;
  std::vector<bool> open_;  // true for an object
  bool topWritten_ = false;
  std::vector<std::string> expected_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Builder builder(std::string_view(reinterpret_cast<const char*>(data), size));
  builder.run();
  if (builder.writer().text().empty()) return 0;  // no value was written
  auto strings = qfw::jsontest::readJson(builder.writer().text());
  if (!strings || *strings != builder.expected()) __builtin_trap();
  return 0;
}
