// Locks the compiler checks. Thin wrappers over the standard mutexes carry
// clang's thread-safety attributes, so that a build with -Wthread-safety
// reports a guarded field touched without its lock, a REQUIRES helper called
// without it, or a lock left held; other compilers see the plain mutexes and
// no attributes. Code that waits on a condition variable takes a
// CUnique_Lock and hands its Native() lock to the wait.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QUORVEL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QUORVEL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QUORVEL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QUORVEL_THREAD_ATTRIBUTE(guarded_by(x))
#define ACQUIRED_BEFORE(...) QUORVEL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORVEL_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUORVEL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVEL_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORVEL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVEL_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVEL_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVEL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORVEL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ATTRIBUTE(no_thread_safety_analysis)
#define ASSERT_CAPABILITY(x) QUORVEL_THREAD_ATTRIBUTE(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(...) \
    QUORVEL_THREAD_ATTRIBUTE(assert_shared_capability(__VA_ARGS__))

// A role a thread plays rather than a lock it takes: state that only one
// thread touches (the reactor's) is GUARDED_BY the role, its helpers
// REQUIRE it, and the thread's entry point asserts it once. The analysis
// then reports a touch from anywhere that did not come from there. Costs
// nothing at run time.
class CAPABILITY("role") CThread_Role {
  public:
    // From here to the end of the calling function, this thread plays the role.
    void Assert_Held() const ASSERT_CAPABILITY(this) {}
};

class CAPABILITY("mutex") CMutex {
  public:
    void Lock() ACQUIRE() { mMutex.lock(); }
    void Unlock() RELEASE() { mMutex.unlock(); }
    // True when the mutex was free and is now held.
    bool Try_Lock() TRY_ACQUIRE(true) { return mMutex.try_lock(); }
    // The standard mutex, for a condition variable's wait (see CUnique_Lock).
    std::mutex& Native() { return mMutex; }

  private:
    std::mutex mMutex;
};

class CAPABILITY("shared mutex") CShared_Mutex {
  public:
    void Lock() ACQUIRE() { mMutex.lock(); }
    void Unlock() RELEASE() { mMutex.unlock(); }
    bool Try_Lock() TRY_ACQUIRE(true) { return mMutex.try_lock(); }
    void Lock_Shared() ACQUIRE_SHARED() { mMutex.lock_shared(); }
    void Unlock_Shared() RELEASE_SHARED() { mMutex.unlock_shared(); }

  private:
    std::shared_mutex mMutex;
};

// Holds a CMutex for its scope, as std::lock_guard does.
class SCOPED_CAPABILITY CLock {
  public:
    explicit CLock(CMutex& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~CLock() RELEASE() { mMutex.Unlock(); }

    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

  private:
    CMutex& mMutex;
};

// Holds a CMutex for its scope through a std::unique_lock, which a
// condition variable may release and take again while it waits.
class SCOPED_CAPABILITY CUnique_Lock {
  public:
    explicit CUnique_Lock(CMutex& mutex) ACQUIRE(mutex) : mLock(mutex.Native()) {}
    ~CUnique_Lock() RELEASE() {}

    CUnique_Lock(const CUnique_Lock&) = delete;
    CUnique_Lock& operator=(const CUnique_Lock&) = delete;

    std::unique_lock<std::mutex>& Native() { return mLock; }

  private:
    std::unique_lock<std::mutex> mLock;
};

// Holds a CShared_Mutex exclusively for its scope.
class SCOPED_CAPABILITY CExclusive_Lock {
  public:
    explicit CExclusive_Lock(CShared_Mutex& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~CExclusive_Lock() RELEASE() { mMutex.Unlock(); }

    CExclusive_Lock(const CExclusive_Lock&) = delete;
    CExclusive_Lock& operator=(const CExclusive_Lock&) = delete;

  private:
    CShared_Mutex& mMutex;
};

// Holds a CShared_Mutex shared for its scope.
class SCOPED_CAPABILITY CShared_Lock {
  public:
    explicit CShared_Lock(CShared_Mutex& mutex) ACQUIRE_SHARED(mutex) : mMutex(mutex) {
        mMutex.Lock_Shared();
    }
    ~CShared_Lock() RELEASE() { mMutex.Unlock_Shared(); }

    CShared_Lock(const CShared_Lock&) = delete;
    CShared_Lock& operator=(const CShared_Lock&) = delete;

  private:
    CShared_Mutex& mMutex;
};
