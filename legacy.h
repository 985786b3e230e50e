// Calls of the older libllama that the current one dropped: the greedy choice over a
// candidate array, with the sampling totals the older context kept, and the timing summary.
#pragma once

#include "llama.h"

// The library's greedy sampler and the totals of every choice made with it in this run.
struct llama_sampling {
    llama_sampler * greedy      = nullptr;
    int32_t         n_sample    = 0; // choices made
    int64_t         t_sample_us = 0; // time spent in them
};

// A greedy sampler with zero totals.
llama_sampling llama_sampling_init();

// Releases the sampler.
void llama_sampling_free(llama_sampling & sampling);

// The candidate with the greatest score, the first of equals winning, so the lowest id
// for a list in id order.  Counts one choice and its time in sampling.
llama_token llama_sample_token_greedy(llama_sampling & sampling, llama_token_data_array * candidates);

// Writes the run's cumulative timing summary to standard error, flushing after each line.
void llama_print_timings(const llama_context * ctx, const llama_sampling & sampling);
