/*
 * Detaches each task on its own std::thread; sleeps take fractional seconds through a double
 * duration.
 */
#include "ZoThread.h"

#include <chrono>
#include <thread>

void ZoThread::detachNewThread(std::function<void()> task) {
    std::thread(std::move(task)).detach();
}

void ZoThread::sleepForTimeInterval(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
