// The trace file of a property object: opened when QFW_PROPERTIES2_DEBUG is
// set, one record per traced step, never failing the operation it traces.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/cproperties_internal.h"
#include "qfw/io.h"

namespace vx::props {

namespace {

const char* const kTraceLevelNames[] = {"NONE   ", "ERROR  ", "WARNING", "INFO   ", "DEBUG  ", "TRACE  ", "LOCK   "};

std::string& traceFilePattern() {
  static std::string& pattern = *new std::string("/var/quorvanevx/cproperties.log.%d");
  return pattern;
}

void writeTraceRecord(int fd, const std::string& record) { (void)qfw::writeFully(fd, record); }

}  // namespace

void trace(const Props* p, int level, const char* op, int location, std::initializer_list<const char*> pieces) {
  if (!isValid(p) || p->traceFd < 0 || level > T_LOCK || level > p->traceLevel) return;
  try {
    char loc[16];
    snprintf(loc, sizeof loc, "%X", static_cast<unsigned>(location));
    std::string record = kTraceLevelNames[level];
    record += " : ";
    record += op;
    record += " (";
    record += loc;
    record += ") : ";
    for (const char* piece : pieces) record += (piece && *piece) ? piece : "null";
    writeTraceRecord(p->traceFd, record);
  } catch (...) {
  }
}

void openTraceFile(Props* p) {
  p->traceFd = -1;
  const char* level = getenv("QFW_PROPERTIES2_DEBUG");
  if (!level) return;
  p->traceLevel = static_cast<int32_t>(strtol(level, nullptr, 10));
  char path[4096];
  snprintf(path, sizeof path, traceFilePattern().c_str(), static_cast<int>(getpid()));
  // Never appended through a link planted at the trace file's name.
  p->traceFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (p->traceFd < 0 && errno == ELOOP) fprintf(stderr, "Trace file %s is a symbolic link: no trace is written.\n", path);
}

}  // namespace vx::props

void cpropertiesSetTraceFilePattern(const char* pattern) {
  vx::props::traceFilePattern() = pattern ? pattern : "/var/quorvanevx/cproperties.log.%d";
}
