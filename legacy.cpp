/*
 * Chooses the highest-scoring token through a libllama greedy sampler, adds up how many choices
 * were made and how long they took, and prints those totals beside the context's own counters. A
 * llama_sampling must come from llama_sampling_init before the first choice and goes to
 * llama_sampling_free after the last. The summary reads the totals without resetting them, so
 * figures printed after each sentence cover the run so far.
 */
#include "legacy.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

llama_sampling llama_sampling_init() {
    llama_sampling sampling;
    sampling.greedy = llama_sampler_init_greedy();
    return sampling;
}

void llama_sampling_free(llama_sampling & sampling) {
    llama_sampler_free(sampling.greedy);
    // The caller's struct keeps its totals but no pointer to the released sampler.
    sampling.greedy = nullptr;
}

llama_token llama_sample_token_greedy(llama_sampling & sampling, llama_token_data_array * candidates) {
    const int64_t t_start_us = ggml_time_us();
    // The sampler answers through selected, an index into data and not a token id; -1 means no
    // choice yet.
    candidates->selected = -1;
    llama_sampler_apply(sampling.greedy, candidates);
    const llama_token id = candidates->data[candidates->selected].id;
    sampling.t_sample_us += ggml_time_us() - t_start_us;
    sampling.n_sample++;
    return id;
}

static void print_line(const char * format, ...) __attribute__((format(printf, 1, 2)));

// One message of the summary, flushed as the library's own log messages are.
static void print_line(const char * format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

void llama_print_timings(const llama_context * ctx, const llama_sampling & sampling) {
    const llama_perf_context_data perf = llama_perf_context(ctx);
    // The library takes its start time from the same clock, so the subtraction in the last line
    // gives elapsed time.
    const double t_end_ms    = 1e-3 * ggml_time_us();
    const double t_sample_ms = 1e-3 * sampling.t_sample_us;

    // A count of 0 shows as 1, so that nothing divides by zero.
    const int32_t n_sample = std::max(1, sampling.n_sample);
    const int32_t n_p_eval = std::max(1, perf.n_p_eval);
    const int32_t n_eval   = std::max(1, perf.n_eval);

    print_line("\n");
    print_line("%s:        load time = %10.2f ms\n", __func__, perf.t_load_ms);
    // For 20 ms over 10 runs this shows 20 / 10 = 2 ms per token and 1000 / 20 * 10 = 500 tokens
    // per second.
    print_line("%s:      sample time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
               __func__, t_sample_ms, n_sample, t_sample_ms / n_sample, 1e3 / t_sample_ms * n_sample);
    print_line("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
               __func__, perf.t_p_eval_ms, n_p_eval, perf.t_p_eval_ms / n_p_eval, 1e3 / perf.t_p_eval_ms * n_p_eval);
    print_line("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
               __func__, perf.t_eval_ms, n_eval, perf.t_eval_ms / n_eval, 1e3 / perf.t_eval_ms * n_eval);
    print_line("%s:       total time = %10.2f ms / %5d tokens\n", __func__, t_end_ms - perf.t_start_ms,
               n_p_eval + n_eval);
}
