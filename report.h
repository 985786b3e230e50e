// The figures of a sentence's report line.
#pragma once

#include <cstdint>

// Elapsed seconds and tokens per second, in single precision throughout, unguarded: a zero
// time gives inf, or NaN for no tokens, and the printed figures round as floats do.
static inline void sentence_speed(int64_t t_us, int32_t n_decode, float * seconds, float * speed) {
    *seconds = (float) t_us / 1000000.0f;
    *speed   = (float) n_decode / *seconds;
}
