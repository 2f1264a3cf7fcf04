#include "ZoLiveSinks.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// The marks of the calling thread, read by the end of the process, which a
// signal handler may run on it. Initial-exec storage is reached without a
// call that could allocate, as the first reach of a dynamically loaded
// library's thread-local storage may.
// The innermost sink whose call the thread is in.
thread_local const ZoLiveSinks::Inside* innermost __attribute__((tls_model("initial-exec"))) =
    nullptr;
// The thread is within one of the list's own calls, or between the fork
// handlers that hold the list across a fork.
thread_local bool inListCall __attribute__((tls_model("initial-exec"))) = false;

// Marks the thread as within one of the list's calls for its scope, before
// the list's guard is taken and until after it is let go.
class ListCall {
public:
    ListCall() : outer_(inListCall) { inListCall = true; }
    ~ListCall() { inListCall = outer_; }

    ListCall(const ListCall&) = delete;
    ListCall& operator=(const ListCall&) = delete;

private:
    bool outer_;
};

} // namespace

ZoLiveSinks::Inside::Inside(const void* sink) : sink_(sink), outer_(innermost) {
    innermost = this;
}

ZoLiveSinks::Inside::~Inside() {
    innermost = outer_;
}

bool ZoLiveSinks::isInside(const void* sink) {
    for (const Inside* call = innermost; call != nullptr; call = call->outer_) {
        if (call->sink_ == sink)
            return true;
    }
    return false;
}

// Never destroyed: its sinks may end late in the process's exit.
ZoLiveSinks& ZoLiveSinks::all() {
    static ZoLiveSinks* const instance = new ZoLiveSinks;
    return *instance;
}

// The mark stays from here, through the fork, to releaseAll.
void ZoLiveSinks::takeAll() {
    inListCall = true;
    ZoLiveSinks& live = all();
    live.guard_.lock();
    for (const Sink& sink : live.sinks_) {
        sink.mutex->lock();
        sink.recordsMutex->lock();
    }
}

void ZoLiveSinks::releaseAll() {
    ZoLiveSinks& live = all();
    for (auto sink = live.sinks_.rbegin(); sink != live.sinks_.rend(); ++sink) {
        sink->recordsMutex->unlock();
        sink->mutex->unlock();
    }
    live.guard_.unlock();
    inListCall = false;
}

// A signal handler that exits within the list's own calls finds the list
// and its sinks held, part-changed, by the thread it stopped: then no sink
// is ended.
void ZoLiveSinks::endAll() {
    if (inListCall)
        return;
    const ListCall call;
    ZoLiveSinks& live = all();
    const std::lock_guard<std::mutex> lock(live.guard_);
    for (const Sink& sink : live.sinks_) {
        if (!isInside(sink.sink))
            sink.end(sink.sink);
    }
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

void ZoLiveSinks::watch(std::mutex& mutex, std::mutex& recordsMutex, ZoSinkEnd end, void* sink) {
    static std::once_flag registered;
    // The call fails only for want of memory, and is tried again on the next
    // sink.
    std::call_once(registered, [] {
        if (pthread_atfork(takeAll, releaseAll, releaseAll) != 0)
            throw std::bad_alloc();
    });
    const ListCall call;
    ZoLiveSinks& live = all();
    const std::lock_guard<std::mutex> lock(live.guard_);
    live.sinks_.push_back({&mutex, &recordsMutex, end, sink});
}

void ZoLiveSinks::forget(std::mutex& mutex) {
    const ListCall call;
    ZoLiveSinks& live = all();
    const std::lock_guard<std::mutex> lock(live.guard_);
    live.sinks_.erase(std::remove_if(live.sinks_.begin(), live.sinks_.end(),
                                     [&mutex](const Sink& sink) { return sink.mutex == &mutex; }),
                      live.sinks_.end());
}
