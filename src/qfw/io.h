// Blocking descriptor I/O helpers that finish the job across short writes
// and interruptions.
#pragma once

#include <cstddef>
#include <string_view>

namespace qfw {

// Writes every byte; false with errno set when a write fails (EIO when the
// descriptor accepts nothing).
bool writeAll(int fd, const void* data, size_t size);
inline bool writeAll(int fd, std::string_view text) { return writeAll(fd, text.data(), text.size()); }

}  // namespace qfw
