// Path helpers: the base name is the text after the last '/', the directory
// name the text before it (both empty when there is no '/').
#pragma once

#include <string>
#include <string_view>

namespace qfw {

std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
bool pathExists(const std::string& path);  // stat() succeeds

}  // namespace qfw
