#pragma once

// Where a log that a sink opens to append stops being whole. Internal to
// libsealbook.

#include <cstdint>
#include <string>

// The end of the last line that arrived whole in the log open on `fd`, read
// with pread, which is `size` bytes long and sealed under the raw `key`.
// Behind it may lie part of a record, zero bytes where a power cut lost the
// last records, a last record that zeros or other bytes a power cut left in
// it keep from decrypting, or records of a line whose last record is
// missing. Whole records go only on evidence that a wrong key does not give
// by chance, so a log under another key is left whole. A log that does not
// read as records up to such a tail, or cannot be read, gives `size`:
// nothing of it is to be cut.
std::uintmax_t wholeLinesEnd(int fd, std::uintmax_t size, const std::string& key);
