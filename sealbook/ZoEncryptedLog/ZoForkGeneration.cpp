#include "ZoForkGeneration.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

std::atomic<unsigned> generation{0};

void raiseGeneration() {
    generation.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void watchForks() {
    static std::once_flag registered;
    // Without the handler a child would reuse its parent's IVs; the call
    // fails only for want of memory, and is tried again on the next call.
    std::call_once(registered, [] {
        if (pthread_atfork(nullptr, nullptr, raiseGeneration) != 0)
            throw std::bad_alloc();
    });
}

unsigned forkGeneration() {
    return generation.load(std::memory_order_relaxed);
}
