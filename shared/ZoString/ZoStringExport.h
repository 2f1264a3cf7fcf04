#pragma once

// libsealbook exports the text helpers; libHaulmaster builds its copy of the
// case helpers with ZO_STRING_HIDDEN so that it exports none of them.
#if defined(ZO_STRING_HIDDEN)
#define ZO_STRING_EXPORT
#else
#define ZO_STRING_EXPORT __attribute__((visibility("default")))
#endif
