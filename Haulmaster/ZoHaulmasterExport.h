#pragma once

// Marks what libHaulmaster exports; everything else stays hidden.
#define ZO_HAULMASTER_EXPORT __attribute__((visibility("default")))
