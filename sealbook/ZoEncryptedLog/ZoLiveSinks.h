#pragma once

#include <mutex>
#include <vector>

// Writes what a sink still holds, once, as the process ends; it may not throw.
using ZoSinkEnd = void (*)(void* sink);

// Every sink that is open in the process, reached from outside its own calls
// at the two moments that concern them all: each fork, across which their
// mutexes are held, and the end of the process, where their records are
// written. Internal to libsealbook.
class ZoLiveSinks {
public:
    // From watch until forget:
    // - `mutex` is taken by the forking thread before every fork and let go
    //   after it, in parent and child. A fork then never copies it while
    //   another thread holds it, which would leave it locked for ever in the
    //   child.
    // - `end(sink)` is called when the process exits, returns from main or
    //   calls quick_exit, in the process that made the sink and in each
    //   forked child that ends so. It runs after the destructors of the
    //   host's static objects and after the exit handlers that the host
    //   registers once the library is loaded, so records logged by them are
    //   written too, while other threads may still log.
    // Neither call may be made while holding a mutex handed to watch.
    static void watch(std::mutex& mutex, ZoSinkEnd end, void* sink);
    static void forget(std::mutex& mutex);

private:
    struct Sink {
        std::mutex* mutex;
        ZoSinkEnd end;
        void* sink;
    };

    static ZoLiveSinks& all();
    static void takeAll();
    static void releaseAll();
    static void endAll();
    static bool endAllAsTheProcessEnds();

    // Registered as the library is loaded.
    static const bool endsWithTheProcess_;

    std::mutex guard_;
    // In the order they were handed over.
    std::vector<Sink> sinks_;
};
