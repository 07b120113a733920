// Owner of one dlopen handle: the open flags, the dlerror text of a failed
// open, and the binding of symbol tables whose entries are required or optional.
#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>

namespace qfw {

// Whether a library's code stays mapped after its owner closes it.
enum class Residency {
  // dlclose unmaps the library once nothing else holds it.
  UnmapOnClose,
  // dlclose leaves the library mapped (RTLD_NODELETE): for libraries that keep
  // process-wide state (exit handlers, thread-specific keys, libraries they open
  // in turn) which may still be reached after the owner is gone, typically from
  // exit handlers that run after a process-wide owner has been destroyed.
  StayMapped,
};

// Whether a symbol table entry must be present for the table to be usable.
enum class SymbolNeed { Required, Optional };

class SharedLibrary {
 public:
  SharedLibrary() = default;
  // Opens path (a file path or a soname) with lazy binding and local symbols.
  SharedLibrary(const std::string& path, Residency residency);
  ~SharedLibrary() { close(); }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  SharedLibrary(SharedLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;

  bool isOpen() const { return handle_ != nullptr; }
  // The dlerror text of the failed open; empty when open or never opened.
  const std::string& error() const { return error_; }
  void close();

  // The address of symbol, or nullptr when absent (or the library is not open).
  void* symbol(const char* name) const;

  // Binds slot to symbol name; true when found or when the entry is optional.
  template <typename Fn>
  bool bind(Fn& slot, const char* name, SymbolNeed need) const {
    slot = reinterpret_cast<Fn>(symbol(name));
    return slot != nullptr || need == SymbolNeed::Optional;
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace qfw
