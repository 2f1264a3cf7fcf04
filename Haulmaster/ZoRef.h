#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// The reference count of an object that counts its own, one for its maker at
// first. `drop` lowers it and tells whether that took the last one in one
// atomic step, so that of two threads dropping the last two exactly one
// destroys the object.
class ZoRefCount {
public:
    void add() { mCount.fetch_add(1, std::memory_order_relaxed); }
    bool drop() { return mCount.fetch_sub(1, std::memory_order_acq_rel) == 1; }

private:
    std::atomic<int32_t> mCount{1};
};

// One counted reference on an object that counts its own (addReference and
// release). The engine holds every reference of its own through this, so
// that each one is dropped exactly once, on every path out.
//
// A reference comes in two ways: `ZoRef(p)` takes a new one on `p` (retain),
// `ZoRef::adopt(p)` takes over one the caller already holds, such as the
// reference a getter adds for its caller. `detach()` hands the reference out
// across an interface that gives its caller one.
template <class T> class ZoRef {
public:
    ZoRef() = default;
    explicit ZoRef(T* object) : mObject(object) {
        if (mObject)
            mObject->addReference();
    }
    ZoRef(const ZoRef& other) : ZoRef(other.mObject) {}
    ZoRef(ZoRef&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
    ~ZoRef() { reset(); }

    ZoRef& operator=(ZoRef other) noexcept {
        std::swap(mObject, other.mObject);
        return *this;
    }

    static ZoRef adopt(T* object) {
        ZoRef ref;
        ref.mObject = object;
        return ref;
    }

    T* get() const { return mObject; }
    T& operator*() const { return *mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

    T* detach() { return std::exchange(mObject, nullptr); }

    void reset() {
        if (T* object = std::exchange(mObject, nullptr))
            object->release();
    }

private:
    T* mObject = nullptr;
};
