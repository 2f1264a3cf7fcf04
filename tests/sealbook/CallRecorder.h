#pragma once

#include <string>
#include <vector>

// Stands between the code under test and the C library's calls that make a
// file durable or give it its name (fsync, renameat, renameat2, unlink,
// unlinkat), its writes and its openings (open, openat), for the one test
// program that links it. While recording, each
// call that succeeded is kept as a line that names the files by their paths:
//   "fsync <path>", "rename <from> <to>", "unlink <path>".
// A stop point makes the process stop itself (SIGSTOP) just before the n-th
// write to a descriptor above standard error, the n-th removal of a name, or
// the n-th opening of a file of a given name, so that a test can kill it
// there or let another process act first. Each kind counts on its own, and
// several may be set at once.
namespace CallRecorder {

void start();
// The lines kept since start(); recording ends.
std::vector<std::string> stop();

void stopBeforeWrite(int nth);
void stopBeforeRemoval(int nth);
// Counts the calls of open and openat whose path's last part is `fileName`.
void stopBeforeOpening(const std::string& fileName, int nth);

} // namespace CallRecorder
