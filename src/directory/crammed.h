// "Crammed" directory strings: several name:value pairs packed into one
// value, separated by ',', with '\' making the next character literal.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zendral {

using CrammedPair = std::pair<std::string, std::string>;

// Every pair in order. Throws qfw::InvalidArgumentException on a name without
// value ("Missing attribute value ...") or a second ':' ("Extra attribute value ...").
std::vector<CrammedPair> parseCrammed(const std::string& text);

// One pair only (a keyword "Key:Value"): ',' is an ordinary character here.
CrammedPair splitCrammedPair(const std::string& text);

}  // namespace zendral
