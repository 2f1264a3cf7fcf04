#pragma once

#include <string>
#include <vector>

// Stands between the code under test and the C library's calls that make a
// file durable or give it its name (fsync, renameat, renameat2, unlink,
// unlinkat), and its writes, for the one test program that links it. While recording, each
// call that succeeded is kept as a line that names the files by their paths:
//   "fsync <path>", "rename <from> <to>", "unlink <path>".
// A stop point makes the process stop itself (SIGSTOP) just before the n-th
// write to a descriptor above standard error, so that a test can kill it
// there.
namespace CallRecorder {

void start();
// The lines kept since start(); recording ends.
std::vector<std::string> stop();

void stopBeforeWrite(int nth);

} // namespace CallRecorder
