#pragma once

// Tells a process's buffers apart from those it inherited at a fork.
// Internal to libsealbook.

// Starts counting forks; safe to call any number of times, from any thread.
void watchForks();

// Raised in every child process after a fork that followed watchForks(), so
// a holder of state that must not be used twice (buffered records, drawn IVs)
// sees that it now lives in a copy of the process that made it.
unsigned forkGeneration();
