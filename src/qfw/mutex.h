// Recursive mutex of the framework; lockable with std::lock_guard.
#pragma once

#include <mutex>

namespace qfw {

class Mutex {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

using Lock = std::lock_guard<Mutex>;

}  // namespace qfw
