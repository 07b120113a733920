// The captured syslog of the sandbox and the audit-trail events in it: each
// event is a record whose text is a one-line JSON object.
#include <cctype>
#include <cstdlib>
#include <thread>

#include "e2e.h"

namespace vx::e2e {
namespace {

// Minimal reader for the flat JSON objects of audit-trail events: string,
// number, true/false/null and arrays of those as values.
class JsonReader {
 public:
  // The reader keeps only a view, so the text must outlive it; pos_ only moves forward through it.
  explicit JsonReader(std::string_view text) : s_(text) {}

  // {} is accepted as an empty event. Unknown keys are read and dropped, while a nested object as
  // a value makes the whole parse fail, because scalar accepts no '{'.
  bool object(AuditEvent& event) {
    if (!consume('{')) return false;
    if (consume('}')) return true;
    do {
      std::string key;
      if (!string(key) || !consume(':')) return false;
      if (!member(key, event)) return false;
    } while (consume(','));
    return consume('}');
  }

 private:
  bool member(const std::string& key, AuditEvent& event) {
    // parameters must be an array; its values are appended to those the event already holds.
    if (key == "parameters") return array(event.parameters);
    std::string value;
    if (!scalar(value)) return false;
    if (key == "product") event.product = value;
    else if (key == "category") event.category = value;
    else if (key == "user") event.user = value;
    else if (key == "id") return number(value, event.id);
    else if (key == "pid") return number(value, event.pid);
    return true;
  }

  // The whole text must be an integer: "42" gives 42, while "4.2" stops strtol at '.' and fails,
  // as does "true".
  static bool number(const std::string& text, long& into) {
    if (text.empty()) return false;
    char* end = nullptr;
    into = std::strtol(text.c_str(), &end, 10);
    return *end == '\0';
  }

  bool array(std::vector<std::string>& into) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    do {
      std::string value;
      if (!scalar(value)) return false;
      into.push_back(value);
    } while (consume(','));
    return consume(']');
  }

  // An unquoted value is a run of letters, digits, '-', '+' and '.', such as true, null or
  // -1.5e+3, and is kept as text; an empty run fails.
  bool scalar(std::string& into) {
    skipBlanks();
    if (pos_ < s_.size() && s_[pos_] == '"') return string(into);
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                s_[pos_] == '+' || s_[pos_] == '.'))
      ++pos_;
    into = std::string(s_.substr(start, pos_ - start));
    return pos_ > start;
  }

  // Decoded characters are appended to into; text that ends before the closing quote fails.
  bool string(std::string& into) {
    if (!consume('"')) return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        into += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case 'n': into += '\n'; break;
        case 't': into += '\t'; break;
        case 'r': into += '\r'; break;
        case 'b': into += '\b'; break;
        case 'f': into += '\f'; break;
        case 'u': if (!unicode(into)) return false; break;
        default: into += e;  // '"', '\\', '/'
      }
    }
    return false;
  }

  bool unicode(std::string& into) {
    if (pos_ + 4 > s_.size()) return false;
    unsigned cp = std::strtoul(std::string(s_.substr(pos_, 4)).c_str(), nullptr, 16);
    pos_ += 4;
    if (cp < 0x80) {
      into += static_cast<char>(cp);
    } else if (cp < 0x800) {
      into += static_cast<char>(0xC0 | (cp >> 6));
      into += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      into += static_cast<char>(0xE0 | (cp >> 12));
      into += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      into += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  void skipBlanks() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Blanks before the expected character are skipped, so white space may precede any token.
  bool consume(char c) {
    skipBlanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<std::string> syslogRecords() {
  // An absent file counts as no records yet; each line is one record.
  if (!exists(kSyslogFile)) return {};
  return lines(readFile(kSyslogFile));
}

// Rereads the whole file every 20 ms and returns the first record that contains text anywhere, or
// nullopt once the timeout has passed.
std::optional<std::string> waitForSyslog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& record : syslogRecords())
      if (record.find(text) != std::string::npos) return record;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<AuditEvent> parseAuditEvent(const std::string& record) {
  // The event starts at the first literal {"product": in the record, so any syslog prefix before
  // it is skipped. An event whose first key is different, or that has a blank after the brace, is
  // not found.
  size_t start = record.find("{\"product\":");
  if (start == std::string::npos) return std::nullopt;
  AuditEvent event;
  if (!JsonReader(std::string_view(record).substr(start)).object(event)) return std::nullopt;
  event.record = record;
  return event;
}

std::vector<AuditEvent> auditEvents() {
  std::vector<AuditEvent> events;
  for (const auto& record : syslogRecords())
    if (auto event = parseAuditEvent(record)) events.push_back(std::move(*event));
  return events;
}

std::vector<AuditEvent> waitForAuditEvents(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto events = auditEvents();
    // Returns as soon as count events exist, or whatever has arrived by the deadline, so callers
    // compare the size themselves.
    if (events.size() >= count || std::chrono::steady_clock::now() >= deadline) return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vx::e2e
