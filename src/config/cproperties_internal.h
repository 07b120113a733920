// Shared by the property store's files only: the validity check, the status
// out-parameter, the trace file and the two locks of a property object.
#pragma once

#include <pthread.h>

#include <initializer_list>

#include "config/cproperties.h"

namespace vx::props {

inline bool isValid(const Props* p) { return p != nullptr && p->magic == kPropsMagic; }

inline void setStatus(int* status, int value) {
  if (status) *status = value;
}

inline void initRecursiveMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

// ---------------------------------------------------------------- tracing

enum TraceLevel { T_NONE, T_ERROR, T_WARNING, T_INFO, T_DEBUG, T_TRACE, T_LOCK };

/// Appends one record "LEVEL : op (location) : pieces" to the object's trace
/// file when it has one and level is enabled; null or empty pieces read "null".
void trace(const Props* p, int level, const char* op, int location, std::initializer_list<const char*> pieces);

#define TRACE(p, level, ...) ::vx::props::trace((p), (level), __func__, __LINE__, {__VA_ARGS__})

/// Opens the trace file when QFW_PROPERTIES2_DEBUG names a level; sets traceFd and traceLevel.
void openTraceFile(Props* p);

// ---------------------------------------------------------------- locks

class EntryLock {
 public:
  explicit EntryLock(Props* p) : p_(p) {
    TRACE(p_, T_LOCK, "Take the lock\n");
    pthread_mutex_lock(&p_->entryMutex);
  }
  ~EntryLock() {
    pthread_mutex_unlock(&p_->entryMutex);
    TRACE(p_, T_LOCK, "Release the lock\n");
  }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  Props* p_;
};

class FreeListLock {
 public:
  explicit FreeListLock(Props* p) : p_(p) {
    TRACE(p_, T_LOCK, "Take the freelist lock\n");
    pthread_mutex_lock(&p_->freeListMutex);
  }
  ~FreeListLock() {
    pthread_mutex_unlock(&p_->freeListMutex);
    TRACE(p_, T_LOCK, "Release the freelist lock\n");
  }
  FreeListLock(const FreeListLock&) = delete;
  FreeListLock& operator=(const FreeListLock&) = delete;

 private:
  Props* p_;
};

}  // namespace vx::props
