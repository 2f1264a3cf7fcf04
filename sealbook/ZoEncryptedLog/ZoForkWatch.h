#pragma once

#include <mutex>

// Tells a process's buffers apart from those it inherited at a fork, keeps
// the locks a record passes through free for a forked child, and has every
// sink's buffer written as the process ends. Internal to libsealbook.

// Starts counting forks; safe to call any number of times, from any thread.
void watchForks();

// Raised in every child process after a fork that followed watchForks(), so
// a holder of state that must not be used twice (buffered records, drawn IVs)
// sees that it now lives in a copy of the process that made it.
unsigned forkGeneration();

// Writes what a sink still holds, once, as the process ends; it may not throw.
using ZoSinkEnd = void (*)(void* sink);

// From watchSink until forgetSink:
// - `mutex` is taken by the forking thread before every fork and let go
//   after it, in parent and child. A fork then never copies it while another
//   thread holds it, which would leave it locked for ever in the child.
// - `end(sink)` is called when the process exits or returns from main, in
//   the process that made the sink and in each forked child that ends so.
//   It runs after the destructors of the host's static objects, so records
//   logged by them are written too, while other threads may still log.
// Neither call may be made while holding a mutex handed to watchSink.
void watchSink(std::mutex& mutex, ZoSinkEnd end, void* sink);
void forgetSink(std::mutex& mutex);
