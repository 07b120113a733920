/*
 * Reads a policy text file line by line, splits each non-empty line at ';' and expects exactly
 * four fields. The fourth field of the first line named exactly "InstallationGuid" is parsed as
 * the identity, and later lines are never read. A file that cannot be opened, or one with no such
 * line, gives the default identity.
 */
#include "directory/group_policy.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/stdio_holders.h"

namespace zendral {
namespace {

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    size_t semicolon = line.find(';', begin);
    // A line without ';' gives one field, and "A;b;c;d;e" gives five.
    fields.push_back(line.substr(begin, semicolon - begin));
    if (semicolon == std::string::npos) return fields;
    begin = semicolon + 1;
  }
}

}  // namespace

DirectoryIdentity readInstallationPolicy(const std::string& path) {
  qfw::unique_file file = qfw::Fdopen(qfw::openForReading(path, qfw::Follow::Yes), "re");
  if (!file) return {};
  char* buffer = nullptr;
  size_t capacity = 0;
  // Frees the getline buffer on every exit, the throws included.
  std::unique_ptr<char*, void (*)(char**)> bufferOwner(&buffer, [](char** b) { free(*b); });
  ssize_t length;
  while ((length = getline(&buffer, &capacity, file.get())) >= 0) {
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields = splitFields(line);
    if (fields.size() != 4)
      QFW_THROW(qfw::BadDataException, static_cast<int>(fields.size()), "Badly formatted policy: %s", line.c_str());
    if (fields[0] == "InstallationGuid") return DirectoryIdentity::parse(fields[3]);
  }
  return {};
}

}  // namespace zendral
