// Opens, binds and closes shared libraries for the modules that load one at
// run time; every dlopen of the tool goes through here.
#include "qfw/shared_library.h"

namespace qfw {
namespace {

int openFlags(Residency residency) {
  int flags = RTLD_LAZY | RTLD_LOCAL;
  if (residency == Residency::StayMapped) flags |= RTLD_NODELETE;
  return flags;
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string& path, Residency residency) {
  handle_ = ::dlopen(path.c_str(), openFlags(residency));
  if (handle_) return;
  const char* reason = ::dlerror();
  error_ = reason ? reason : "";
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

void SharedLibrary::close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace qfw
