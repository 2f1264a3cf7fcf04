#include "ZoLiveSinks.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>

// Never destroyed: its sinks may end late in the process's exit.
ZoLiveSinks& ZoLiveSinks::all() {
    static ZoLiveSinks* const instance = new ZoLiveSinks;
    return *instance;
}

void ZoLiveSinks::takeAll() {
    ZoLiveSinks& live = all();
    live.guard_.lock();
    for (const Sink& sink : live.sinks_)
        sink.mutex->lock();
}

void ZoLiveSinks::releaseAll() {
    ZoLiveSinks& live = all();
    for (auto sink = live.sinks_.rbegin(); sink != live.sinks_.rend(); ++sink)
        sink->mutex->unlock();
    live.guard_.unlock();
}

void ZoLiveSinks::endAll() {
    ZoLiveSinks& live = all();
    const std::lock_guard<std::mutex> lock(live.guard_);
    for (const Sink& sink : live.sinks_)
        sink.end(sink.sink);
}

// Registered as the library is loaded, before the host makes its static
// objects, so that it runs after their destructors, and before the host
// registers exit handlers of its own, so that it runs after them: handlers
// run in the reverse order of their registration. A sink is often still
// held at exit (by a handle on main's stack, a thread, or a forked child
// that calls exit) and is then never destroyed; this is where its records
// are written. quick_exit runs no destructors and no atexit handler, only
// its own.
bool ZoLiveSinks::endAllAsTheProcessEnds() {
    if (std::atexit(endAll) != 0 || std::at_quick_exit(endAll) != 0)
        throw std::bad_alloc();
    return true;
}

const bool ZoLiveSinks::endsWithTheProcess_ = endAllAsTheProcessEnds();

void ZoLiveSinks::watch(std::mutex& mutex, ZoSinkEnd end, void* sink) {
    static std::once_flag registered;
    // The call fails only for want of memory, and is tried again on the next
    // sink.
    std::call_once(registered, [] {
        if (pthread_atfork(takeAll, releaseAll, releaseAll) != 0)
            throw std::bad_alloc();
    });
    ZoLiveSinks& live = all();
    const std::lock_guard<std::mutex> lock(live.guard_);
    live.sinks_.push_back({&mutex, end, sink});
}

void ZoLiveSinks::forget(std::mutex& mutex) {
    ZoLiveSinks& live = all();
    const std::lock_guard<std::mutex> lock(live.guard_);
    live.sinks_.erase(std::remove_if(live.sinks_.begin(), live.sinks_.end(),
                                     [&mutex](const Sink& sink) { return sink.mutex == &mutex; }),
                      live.sinks_.end());
}
