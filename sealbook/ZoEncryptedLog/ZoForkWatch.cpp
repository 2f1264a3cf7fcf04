#include "ZoForkWatch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

namespace {

std::atomic<unsigned> generation{0};

// The mutexes held across forks, in the order they were handed over.
struct HeldMutexes {
    std::mutex guard;
    std::vector<std::mutex*> mutexes;
};

// Never destroyed: their holders may end late in the process's exit.
HeldMutexes& held() {
    static HeldMutexes* const instance = new HeldMutexes;
    return *instance;
}

void takeAll() {
    HeldMutexes& all = held();
    all.guard.lock();
    for (std::mutex* mutex : all.mutexes)
        mutex->lock();
}

void releaseAll() {
    HeldMutexes& all = held();
    for (auto mutex = all.mutexes.rbegin(); mutex != all.mutexes.rend(); ++mutex)
        (*mutex)->unlock();
    all.guard.unlock();
}

void releaseAllInChild() {
    generation.fetch_add(1, std::memory_order_relaxed);
    releaseAll();
}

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

void holdAcrossForks(std::mutex& mutex) {
    watchForks();
    HeldMutexes& all = held();
    const std::lock_guard<std::mutex> lock(all.guard);
    all.mutexes.push_back(&mutex);
}

void releaseFromForks(std::mutex& mutex) {
    HeldMutexes& all = held();
    const std::lock_guard<std::mutex> lock(all.guard);
    all.mutexes.erase(std::remove(all.mutexes.begin(), all.mutexes.end(), &mutex),
                      all.mutexes.end());
}
