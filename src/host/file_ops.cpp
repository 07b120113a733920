// Placeholder until the safe-rewrite module lands.
#include "host/file_ops.h"

#include <cerrno>

#include "qfw/exceptions.h"

namespace vx::host {
void ModifyFile(const std::string&, const FileModifier&) { QFW_THROW(qfw::SystemException, -1, "not available"); }
std::string ResolveRealPath(const std::string& path) { return path; }
bool GetSymLinkPath(const std::string&, std::string&, int) { return false; }
int CopyFile(const std::string&, const std::string&) { return ENOSYS; }
bool FilesDiffer(const std::string&, const std::string&) { return true; }
void ReplaceWithShellCopy(const std::string&) { QFW_THROW(qfw::SystemException, -1, "not available"); }
}  // namespace vx::host
