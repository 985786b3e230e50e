// A llama-architecture model of a real small model's size and shape, with random weights,
// for measuring speed: what a decoding step costs depends on the shapes, not the values.
#pragma once

#include <string>

struct bench_model_shape {
    int n_vocab   = 151936;
    int n_embd    = 896;
    int n_layer   = 24;
    int n_head    = 14;
    int n_head_kv = 2;
    int n_ff      = 4864;
};

// Writes the model as F16 (norms in F32) to path; false, with a message on standard error,
// on failure.  The vocabulary is the synthetic test models' one, which tokenizes the
// correction prompt into words, filled up with unique made-up words to n_vocab entries.
bool bench_model_write(const bench_model_shape & shape, const std::string & path);
