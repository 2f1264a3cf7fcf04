#include "ZoForkWatch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

std::atomic<unsigned> generation{0};

struct WatchedSink {
    std::mutex* mutex;
    ZoSinkEnd end;
    void* sink;
};

// The sinks watched, in the order they were handed over.
struct WatchedSinks {
    std::mutex guard;
    std::vector<WatchedSink> sinks;
};

// Never destroyed: their holders may end late in the process's exit.
WatchedSinks& watched() {
    static WatchedSinks* const instance = new WatchedSinks;
    return *instance;
}

void takeAll() {
    WatchedSinks& all = watched();
    all.guard.lock();
    for (const WatchedSink& sink : all.sinks)
        sink.mutex->lock();
}

void releaseAll() {
    WatchedSinks& all = watched();
    for (auto sink = all.sinks.rbegin(); sink != all.sinks.rend(); ++sink)
        sink->mutex->unlock();
    all.guard.unlock();
}

void releaseAllInChild() {
    generation.fetch_add(1, std::memory_order_relaxed);
    releaseAll();
}

void endAll() {
    WatchedSinks& all = watched();
    const std::lock_guard<std::mutex> lock(all.guard);
    for (const WatchedSink& sink : all.sinks)
        sink.end(sink.sink);
}

// Registered as the library is loaded, before the host makes its static
// objects, so that it runs after their destructors. A sink is often still
// held at exit (by a handle on main's stack, a thread, or a forked child
// that calls exit) and is then never destroyed; this is where its records
// are written.
struct EndAllAtExit {
    EndAllAtExit() {
        if (std::atexit(endAll) != 0)
            throw std::bad_alloc();
    }
} endAllAtExit;

} // namespace

void watchForks() {
    static std::once_flag registered;
    // Without the handlers a child would reuse its parent's IVs; the call
    // fails only for want of memory, and is tried again on the next call.
    std::call_once(registered, [] {
        if (pthread_atfork(takeAll, releaseAll, releaseAllInChild) != 0)
            throw std::bad_alloc();
    });
}

unsigned forkGeneration() {
    return generation.load(std::memory_order_relaxed);
}

void watchSink(std::mutex& mutex, ZoSinkEnd end, void* sink) {
    watchForks();
    WatchedSinks& all = watched();
    const std::lock_guard<std::mutex> lock(all.guard);
    all.sinks.push_back({&mutex, end, sink});
}

void forgetSink(std::mutex& mutex) {
    WatchedSinks& all = watched();
    const std::lock_guard<std::mutex> lock(all.guard);
    all.sinks.erase(
        std::remove_if(all.sinks.begin(), all.sinks.end(),
                       [&mutex](const WatchedSink& sink) { return sink.mutex == &mutex; }),
        all.sinks.end());
}
