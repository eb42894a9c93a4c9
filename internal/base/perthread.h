// Per-thread objects that are destroyed when their thread ends, for the code that would write a
// thread_local object with a destructor: the Windows build cannot have those, as MinGW's GCC
// emulates thread-local storage and may free it before such destructors run, which then touch
// freed memory. A thread_local plain pointer is safe on both targets, and the object it points to
// is handed to the system's own end-of-thread hook (sys::ownByThread).
#pragma once

#include "internal/base/sys.h"

namespace halvarine::base {

// This thread's T, made on first use; Tag tells the uses of one type apart (each use names a tag
// of its own, so that two never share an object).
template <class T, class Tag>
T& perThread() {
  thread_local T* mine = nullptr;
  if (mine == nullptr) {
    mine = new T();
    sys::ownByThread(mine, [](void* p) { delete static_cast<T*>(p); });
  }
  return *mine;
}

}  // namespace halvarine::base
