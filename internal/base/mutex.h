// A mutex the compiler can check: clang's thread-safety analysis (-Wthread-safety) proves that
// every member marked GUARDED_BY is touched with its lock held and that REQUIRES/EXCLUDES hold
// at each call. Under g++ the marks are empty and Mutex is exactly a std::mutex.
//
// Lock order: where code takes two locks, the one taken first says ACQUIRED_BEFORE(second) at its
// declaration (clang checks it with -Wthread-safety-beta), and a comment there says why.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define HALVARINE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVARINE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HALVARINE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HALVARINE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HALVARINE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HALVARINE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) HALVARINE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HALVARINE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) HALVARINE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HALVARINE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define REQUIRES_SHARED(...) HALVARINE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) HALVARINE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HALVARINE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HALVARINE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HALVARINE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HALVARINE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HALVARINE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) HALVARINE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS HALVARINE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace halvarine::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see it (a callback run by code
  // that took the lock). It checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class mutexLock;
  std::mutex mu_;
};

// Holds a Mutex for a scope. It may be released and taken again inside the scope, and it is the
// lock a std::condition_variable waits on (see native()).
class SCOPED_CAPABILITY mutexLock {
 public:
  explicit mutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~mutexLock() RELEASE() {}
  mutexLock(const mutexLock&) = delete;
  mutexLock& operator=(const mutexLock&) = delete;

  void unlock() RELEASE() { lk_.unlock(); }
  void lock() ACQUIRE() { lk_.lock(); }

  // The escape for std::condition_variable: cv.wait(lk.native(), pred). The wait releases the
  // mutex and takes it again before it returns, so to the caller the lock is held throughout,
  // which is what the analysis assumes. A predicate that reads guarded members runs with the lock
  // held but the analysis cannot see that inside the lambda: mark the lambda REQUIRES(mu).
  // Nothing else may lock or unlock through the returned object.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// A mutex many readers may hold at once, or one writer: a std::shared_mutex the analysis checks.
// Members it guards may be read under either lock and written only under the writer's.
class CAPABILITY("mutex") sharedMutex {
 public:
  sharedMutex() = default;
  sharedMutex(const sharedMutex&) = delete;
  sharedMutex& operator=(const sharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a sharedMutex as one of its readers for a scope.
class SCOPED_CAPABILITY readerMutexLock {
 public:
  explicit readerMutexLock(sharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~readerMutexLock() RELEASE() { mu_.unlock_shared(); }
  readerMutexLock(const readerMutexLock&) = delete;
  readerMutexLock& operator=(const readerMutexLock&) = delete;

 private:
  sharedMutex& mu_;
};

// Holds a sharedMutex as its one writer for a scope.
class SCOPED_CAPABILITY writerMutexLock {
 public:
  explicit writerMutexLock(sharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~writerMutexLock() RELEASE() { mu_.unlock(); }
  writerMutexLock(const writerMutexLock&) = delete;
  writerMutexLock& operator=(const writerMutexLock&) = delete;

 private:
  sharedMutex& mu_;
};

}  // namespace halvarine::base
