/*
 * Parses crammed name:value text with one left-to-right scanner: characters go to the name until
 * ':' and to the value after it. parseCrammed lets ',' close each pair, while splitCrammedPair
 * keeps ',' and demands a single pair. A '\' copies the next character literally, and a second ':'
 * or a pair without ':' throws.
 */
#include "directory/crammed.h"

#include "qfw/exceptions.h"

namespace zendral {
namespace {

[[noreturn]] void throwMissingValue(const std::string& name) {
  QFW_THROW(qfw::InvalidArgumentException, 0, "Missing attribute value for attribute with name '%s'", name.c_str());
}

[[noreturn]] void throwExtraValue(const std::string& name) {
  QFW_THROW(qfw::InvalidArgumentException, 0, "Extra attribute value for attribute with name '%s'", name.c_str());
}

// Left-to-right scanner shared by both forms; separatesPairs makes ',' end a pair.
std::vector<CrammedPair> scan(const std::string& text, bool separatesPairs) {
  std::vector<CrammedPair> pairs;
  std::string name, value;
  bool inValue = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::string& current = inValue ? value : name;
    if (c == '\\') {
      // A lone trailing '\' is dropped.
      if (i + 1 < text.size()) current += text[++i];
    } else if (c == ':') {
      if (inValue) throwExtraValue(name);
      inValue = true;
    } else if (c == ',' && separatesPairs) {
      if (!inValue) throwMissingValue(name);
      pairs.emplace_back(std::move(name), std::move(value));
      name.clear();
      value.clear();
      inValue = false;
    } else {
      current += c;
    }
  }
  // "a:1," ends with an empty name and throws nothing; "" throws only in the one-pair form, so
  // front() never sees an empty vector.
  if (inValue)
    pairs.emplace_back(std::move(name), std::move(value));
  else if (!name.empty() || !separatesPairs)
    throwMissingValue(name);
  return pairs;
}

}  // namespace

std::vector<CrammedPair> parseCrammed(const std::string& text) { return scan(text, true); }

CrammedPair splitCrammedPair(const std::string& text) { return scan(text, false).front(); }

}  // namespace zendral
