#pragma once

// Tells a process's state from the copy a forked child inherits, so that
// state that must not be used twice (buffered records, drawn IVs) is not.
// Internal to libsealbook.

// Starts counting forks; safe to call any number of times, from any thread.
void watchForks();

// Raised in every child process after a fork that followed watchForks(), so
// a holder of such state sees that it now lives in a copy of the process
// that made it.
unsigned forkGeneration();
