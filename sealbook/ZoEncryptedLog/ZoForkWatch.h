#pragma once

#include <mutex>

// Tells a process's buffers apart from those it inherited at a fork, and
// keeps the locks a record passes through free for a forked child.
// Internal to libsealbook.

// Starts counting forks; safe to call any number of times, from any thread.
void watchForks();

// Raised in every child process after a fork that followed watchForks(), so
// a holder of state that must not be used twice (buffered records, drawn IVs)
// sees that it now lives in a copy of the process that made it.
unsigned forkGeneration();

// From holdAcrossForks until releaseFromForks, `mutex` is taken by the
// forking thread before every fork and let go after it, in parent and child.
// A fork then never copies it while another thread holds it, which would
// leave it locked for ever in the child. Neither call may be made while
// holding a mutex handed to holdAcrossForks.
void holdAcrossForks(std::mutex& mutex);
void releaseFromForks(std::mutex& mutex);
