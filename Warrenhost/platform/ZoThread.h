#pragma once

#include <functional>

// The two thread services the helper needs: a detached thread and a sleep.
class ZoThread {
public:
    ZoThread() = delete;

    static void detachNewThread(std::function<void()> task);
    static void sleepForTimeInterval(double seconds);
};
