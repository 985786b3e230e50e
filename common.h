// The few pieces of llama.cpp's common library that mendlet uses, written against the
// current libllama, which no longer ships them with headers.
#pragma once

#include <string>
#include <vector>

#include "ggml.h"
#include "llama.h"

// Run settings.  Only the fields mendlet reads are kept.
struct gpt_params {
    int32_t n_threads       = get_math_cpu_count(); // never below 1
    int32_t n_threads_batch = -1;                   // -1: same as n_threads
    ggml_numa_strategy numa = GGML_NUMA_STRATEGY_DISABLED;

    std::string model = "models/7B/ggml-model-f16.gguf"; // always replaced before use
    std::string prompt;

    // Threads worth giving to the matrix work: the performance cores of a hybrid x86
    // processor, else hardware concurrency when 1 to 4, half of it above 4, 4 when unknown.
    static int32_t get_math_cpu_count();
};

// Tokenizes all of text; adds the start token etc. when add_special and the vocabulary asks
// for them; with parse_special false, text that spells a special token stays plain text.
// Empty when the text cannot be tokenized: the vocabulary cannot spell one of its bytes, or it
// is too long for the library's 32-bit counts.
std::vector<llama_token> llama_tokenize(const llama_context * ctx, const std::string & text,
                                        bool add_special, bool parse_special = false);

// The text of token, of exact length; with special, control tokens render as their text.
// Empty for a token without text, or one whose text the vocabulary cannot decode.
std::string llama_token_to_piece(const llama_context * ctx, llama_token token, bool special = true);

// Empties the batch: its token count becomes 0.
void llama_batch_clear(llama_batch & batch);

// Fills the entry at the batch's token count and counts it.  The caller ensures room for it.
void llama_batch_add(llama_batch & batch, llama_token id, llama_pos pos,
                     const std::vector<llama_seq_id> & seq_ids, bool logits);
