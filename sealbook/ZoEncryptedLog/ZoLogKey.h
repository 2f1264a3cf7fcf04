#pragma once

// Default log keys: derived from the time stamp in a log file's path and the
// key-derivation suffix. Internal to libsealbook.

#include <string>

// The first 32 characters of the lower-case hexadecimal SHA-256 digest of
// `stamp` followed by the key-derivation suffix; empty when the digest fails.
std::string generateKey256(const std::string& stamp);

// Replaces the key-derivation suffix (3 characters). Refused once a key has
// been derived, so that every writer and reader of the process agree.
bool setLogKeySuffix(const std::string& suffix);
