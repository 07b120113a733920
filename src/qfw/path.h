// Path helpers: the base name is the text after the last '/', the directory
// name the text before it (both empty when there is no '/'); the fixed-size
// path buffers a signal handler may read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qfw {

std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
bool pathExists(const std::string& path);  // stat() succeeds

inline constexpr size_t kPathBufferSize = 4096;  // paths hold at most 4095 characters

// Copies text into a path buffer: at most 4095 characters, NUL at index 4095.
void copyPathBuffer(char (&buffer)[kPathBufferSize], const char* text);

}  // namespace qfw
