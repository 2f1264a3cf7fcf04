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
    // - `mutex` and then `recordsMutex` are taken by the forking thread
    //   before every fork and let go after it, in parent and child. A fork
    //   then never copies them while another thread holds them, which would
    //   leave them locked for ever in the child.
    // - `end(sink)` is called when the process exits, returns from main or
    //   calls quick_exit, in the process that made the sink and in each
    //   forked child that ends so. It runs after the destructors of the
    //   host's static objects and after the exit handlers that the host
    //   registers once the library is loaded, so records logged by them are
    //   written too, while other threads may still log. It may take
    //   `recordsMutex`, never `mutex`, and waits for another thread's call
    //   as long as that takes, unless the exiting thread itself holds what
    //   that call waits for (the turn on the sink's file, through another
    //   sink), when it returns at once. It is not called for a sink that the exiting
    //   thread is inside (a signal handler that exits may have stopped it
    //   there, with the sink's work half done and its locks never let go),
    //   nor at all when that thread is within one of the list's own calls.
    // Neither call may be made while holding a mutex handed to watch.
    static void watch(std::mutex& mutex, std::mutex& recordsMutex, ZoSinkEnd end, void* sink);
    static void forget(std::mutex& mutex);

    // Marks the calling thread as inside `sink` for its scope. A sink's call
    // makes one before it takes `recordsMutex`, so the end of the process
    // knows, wherever a signal stops the thread, whether that thread holds
    // it.
    class Inside {
    public:
        explicit Inside(const void* sink);
        ~Inside();

        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        friend class ZoLiveSinks;

        const void* sink_;
        const Inside* outer_;
    };

private:
    struct Sink {
        std::mutex* mutex;
        std::mutex* recordsMutex;
        ZoSinkEnd end;
        void* sink;
    };

    static ZoLiveSinks& all();
    static void takeAll();
    static void releaseAll();
    static void endAll();
    static bool endAllAsTheProcessEnds();
    static bool isInside(const void* sink);

    // Registered as the library is loaded.
    static const bool endsWithTheProcess_;

    std::mutex guard_;
    // In the order they were handed over.
    std::vector<Sink> sinks_;
};
