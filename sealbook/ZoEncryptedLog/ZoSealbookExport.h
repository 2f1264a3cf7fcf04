#pragma once

// Marks what libsealbook exports; everything else stays hidden.
#define ZO_SEALBOOK_EXPORT __attribute__((visibility("default")))
