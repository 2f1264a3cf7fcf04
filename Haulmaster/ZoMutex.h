#pragma once

#include <condition_variable>
#include <mutex>

// Clang checks at compile time that guarded state is only touched with its
// mutex held (-Wthread-safety); other compilers see plain code.
#if defined(__clang__)
#define ZO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZO_THREAD_ANNOTATION(x)
#endif

#define ZO_CAPABILITY(x) ZO_THREAD_ANNOTATION(capability(x))
#define ZO_SCOPED_CAPABILITY ZO_THREAD_ANNOTATION(scoped_lockable)
#define ZO_GUARDED_BY(x) ZO_THREAD_ANNOTATION(guarded_by(x))
#define ZO_REQUIRES(...) ZO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZO_ACQUIRE(...) ZO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZO_RELEASE(...) ZO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZO_NO_THREAD_SAFETY_ANALYSIS ZO_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis knows as a lock.
class ZO_CAPABILITY("mutex") ZoMutex {
public:
    void lock() ZO_ACQUIRE() { mMutex.lock(); }
    void unlock() ZO_RELEASE() { mMutex.unlock(); }

private:
    friend class ZoLock;
    std::mutex mMutex;
};

// Holds a ZoMutex for its scope, like std::lock_guard.
class ZO_SCOPED_CAPABILITY ZoLock {
public:
    explicit ZoLock(ZoMutex& mutex) ZO_ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~ZoLock() ZO_RELEASE() { mMutex.unlock(); }
    ZoLock(const ZoLock&) = delete;
    ZoLock& operator=(const ZoLock&) = delete;

    // One wait on `condition`: the mutex is let go meanwhile and held again
    // on return. Wakes may be spurious, so the caller loops on its condition.
    void wait(std::condition_variable& condition) {
        std::unique_lock<std::mutex> lock(mMutex.mMutex, std::adopt_lock);
        condition.wait(lock);
        lock.release();
    }

private:
    ZoMutex& mMutex;
};
