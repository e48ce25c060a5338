// Clang's thread-safety analysis: members name the lock that guards them and functions the
// locks they need, so `clang++ -Wthread-safety` reports an access without the lock. The
// macros expand to nothing for other compilers. libstdc++'s std::mutex carries no
// annotation, so annotated state uses bf::Mutex and bf::MutexLock below.
#pragma once

#include <mutex>

#if defined(__clang__)
#define BF_TSA(x) __attribute__((x))
#else
#define BF_TSA(x)
#endif

#define BF_CAPABILITY(name) BF_TSA(capability(name))
#define BF_SCOPED_CAPABILITY BF_TSA(scoped_lockable)
#define BF_GUARDED_BY(mu) BF_TSA(guarded_by(mu))
#define BF_PT_GUARDED_BY(mu) BF_TSA(pt_guarded_by(mu))
#define BF_ACQUIRED_BEFORE(...) BF_TSA(acquired_before(__VA_ARGS__))
#define BF_ACQUIRED_AFTER(...) BF_TSA(acquired_after(__VA_ARGS__))
#define BF_REQUIRES(...) BF_TSA(requires_capability(__VA_ARGS__))
#define BF_ACQUIRE(...) BF_TSA(acquire_capability(__VA_ARGS__))
#define BF_RELEASE(...) BF_TSA(release_capability(__VA_ARGS__))
#define BF_TRY_ACQUIRE(...) BF_TSA(try_acquire_capability(__VA_ARGS__))
#define BF_EXCLUDES(...) BF_TSA(locks_excluded(__VA_ARGS__))
#define BF_ASSERT_CAPABILITY(x) BF_TSA(assert_capability(x))
#define BF_RETURN_CAPABILITY(x) BF_TSA(lock_returned(x))
#define BF_NO_THREAD_SAFETY_ANALYSIS BF_TSA(no_thread_safety_analysis)

namespace bf {

// A std::mutex the analysis knows. Also BasicLockable, so std::lock_guard and
// std::condition_variable_any take it (the analysis does not follow those).
class BF_CAPABILITY("mutex") Mutex {
 public:
  void lock() BF_ACQUIRE() { mu_.lock(); }
  void unlock() BF_RELEASE() { mu_.unlock(); }
  bool try_lock() BF_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For code that holds the lock through a std lock type (a condition-variable predicate).
  void assert_held() const BF_ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// The scoped lock of a bf::Mutex. native() hands the underlying std::unique_lock to
// condition-variable and Clock waits, which release and retake it inside.
class BF_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) BF_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() BF_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() BF_ACQUIRE() { lock_.lock(); }
  void unlock() BF_RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace bf
