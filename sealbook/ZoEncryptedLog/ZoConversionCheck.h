#pragma once

// Comparing an existing output with the conversion of its input, for a rerun
// that finds the two side by side. Internal to libsealbook.

#include <istream>
#include <string>

// Whether the records of `records` decrypt under `rawKey`, to a clean end,
// to exactly the bytes of `plain`.
bool recordsDecryptTo(std::istream& records, const std::string& rawKey, std::istream& plain);
