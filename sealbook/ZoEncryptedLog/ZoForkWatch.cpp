#include "ZoForkWatch.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<unsigned> generation{0};

} // namespace

void watchForks() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        pthread_atfork(nullptr, nullptr,
                       [] { generation.fetch_add(1, std::memory_order_relaxed); });
    });
}

unsigned forkGeneration() {
    return generation.load(std::memory_order_relaxed);
}
