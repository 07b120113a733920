// Key-set settings store: one value per file "kset.<name>" in a data
// directory; strict reads, writes through an exclusive temp file + rename.
#pragma once

#include <string>

namespace vx::settings {

inline constexpr const char* kDefaultDataDir = "/var/quorvaneks/";

// Throws qfw::IOException or qfw::BadDataException. An empty directory means the data directory.
std::string readSettingFile(const std::string& name, const std::string& directory = "");
// An empty value removes the file. Throws qfw::IOException.
void writeSettingFile(const std::string& name, const std::string& value, bool worldReadable,
                      const std::string& directory = "");

}  // namespace vx::settings
