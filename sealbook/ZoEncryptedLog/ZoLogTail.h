#pragma once

// Where a log that a sink opens to append stops being whole. Internal to
// libsealbook.

#include <cstdint>
#include <istream>
#include <string>

// The end of the last line that arrived whole in the log read from `in`,
// positioned at its start, which is `size` bytes long and sealed under the
// raw `key`. Behind it may lie part of a record, records of a line whose
// last record is missing, zero bytes where a power cut lost the last
// records, or a last record that bytes a power cut left in it keep from
// decrypting. A log that does not
// read as records up to such a tail gives `size`: nothing of it is to be
// cut.
std::uintmax_t wholeLinesEnd(std::istream& in, std::uintmax_t size, const std::string& key);
