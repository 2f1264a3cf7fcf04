#pragma once

#include "ZoString/ZoStringExport.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

// The process environment, exported under plain C names so that a host can
// bind them by name. A null pointer and an empty text both count as missing.
#ifdef __cplusplus
extern "C" {
#endif

// True when `name` now holds `value`; false for a missing name or value, or
// when the runtime refuses (errno is left as it set it).
ZO_STRING_EXPORT bool setupEnviromentValue(const char* name, const char* value);

// The value inside the process environment, or null. It stays valid only
// until the variable is set again or removed.
ZO_STRING_EXPORT const char* getEnviromentValue(const char* name);

ZO_STRING_EXPORT void removeEnviromentValue(const char* name);

// Writes every NAME=value entry, each ended by "\r\n", to standard output.
ZO_STRING_EXPORT void dumpEnviroment(void);

#ifdef __cplusplus
}
#endif
