// Loaded in front of libllama (LD_PRELOAD) to make its calls fail or take longer on demand,
// so that tests reach the exits and timings that a working library never shows.
//
//   MENDLET_SHIM_FAIL          init_from_model, prompt_decode or step_decode: that call fails
//   MENDLET_SHIM_FAIL_AT       which of those calls fails, counting from 1 (default 1)
//   MENDLET_SHIM_ABORT         init_from_model: that call ends in ggml's fatal error, as a failed
//                              assertion inside the library does, with a message that ends in a
//                              line break
//   MENDLET_SHIM_RETURN        what a failing llama_decode returns (default 1)
//   MENDLET_SHIM_SLOW_PROMPT_US, MENDLET_SHIM_SLOW_STEP_US, MENDLET_SHIM_SLOW_SAMPLE_US
//                              microseconds slept before each prompt decode, one-token decode
//                              or use of a sampler
//   MENDLET_SHIM_SHOW_MODEL_PARAMS
//                              set: the offload parameters the loader gets, on standard error
//   MENDLET_SHIM_THROW         decode: llama_decode throws std::runtime_error; decode_other:
//                              it throws an int; tokenize_overflow: llama_tokenize reports
//                              the overflow of its 32-bit count
//   MENDLET_SHIM_THROW_PIECE   llama_token_to_piece throws std::out_of_range for the token
//                              that renders as this text
//
// A decode of more than one token is a prompt's, one of a single token a generation step's.

#include <dlfcn.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "ggml.h"
#include "llama.h"

static long env_number(const char * name, long fallback) {
    const char * value = getenv(name);
    return value != nullptr && *value != '\0' ? strtol(value, nullptr, 10) : fallback;
}

static void sleep_for(const char * name) {
    const long slow = env_number(name, 0);
    if (slow > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(slow));
    }
}

static bool fails_now(const char * call) {
    const char * fail = getenv("MENDLET_SHIM_FAIL");
    if (fail == nullptr || strcmp(fail, call) != 0) {
        return false;
    }
    static long calls = 0;
    return ++calls == env_number("MENDLET_SHIM_FAIL_AT", 1);
}

template <typename F> static F real(const char * name) {
    void * f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        fprintf(stderr, "shim: no %s behind the shim\n", name);
        abort();
    }
    return reinterpret_cast<F>(f);
}

extern "C" llama_model * llama_model_load_from_file(const char * path_model, llama_model_params params) {
    if (getenv("MENDLET_SHIM_SHOW_MODEL_PARAMS") != nullptr) {
        const char * devices = params.devices == nullptr      ? "NULL"
                               : params.devices[0] == nullptr ? "empty"
                                                              : "listed";
        fprintf(stderr, "shim: n_gpu_layers %d, devices %s\n", params.n_gpu_layers, devices);
    }
    static const auto load = real<llama_model * (*) (const char *, llama_model_params)>("llama_model_load_from_file");
    return load(path_model, params);
}

extern "C" llama_context * llama_init_from_model(llama_model * model, llama_context_params params) {
    if (fails_now("init_from_model")) {
        return nullptr;
    }
    const char * abort_in = getenv("MENDLET_SHIM_ABORT");
    if (abort_in != nullptr && strcmp(abort_in, "init_from_model") == 0) {
        ggml_abort(__FILE__, __LINE__, "shim: the context cannot be set up\n");
    }
    static const auto init = real<llama_context * (*) (llama_model *, llama_context_params)>("llama_init_from_model");
    return init(model, params);
}

extern "C" void llama_sampler_apply(llama_sampler * smpl, llama_token_data_array * cur_p) {
    sleep_for("MENDLET_SHIM_SLOW_SAMPLE_US");
    static const auto apply = real<void (*)(llama_sampler *, llama_token_data_array *)>("llama_sampler_apply");
    apply(smpl, cur_p);
}

static bool throws(const char * what) {
    const char * mode = getenv("MENDLET_SHIM_THROW");
    return mode != nullptr && strcmp(mode, what) == 0;
}

extern "C" int32_t llama_tokenize(const llama_vocab * vocab, const char * text, int32_t text_len, llama_token * tokens,
                                  int32_t n_tokens_max, bool add_special, bool parse_special) {
    if (throws("tokenize_overflow")) {
        return INT32_MIN;
    }
    static const auto tokenize =
        real<int32_t (*)(const llama_vocab *, const char *, int32_t, llama_token *, int32_t, bool, bool)>("llama_tokenize");
    return tokenize(vocab, text, text_len, tokens, n_tokens_max, add_special, parse_special);
}

extern "C" int32_t llama_token_to_piece(const llama_vocab * vocab, llama_token token, char * buf, int32_t length,
                                        int32_t lstrip, bool special) {
    static const auto to_piece =
        real<int32_t (*)(const llama_vocab *, llama_token, char *, int32_t, int32_t, bool)>("llama_token_to_piece");
    const int32_t n = to_piece(vocab, token, buf, length, lstrip, special);
    const char * odd = getenv("MENDLET_SHIM_THROW_PIECE");
    if (odd != nullptr && n >= 0 && std::string(buf, n) == odd) {
        throw std::out_of_range("shim: no text for this token");
    }
    return n;
}

extern "C" int32_t llama_decode(llama_context * ctx, llama_batch batch) {
    if (throws("decode")) {
        throw std::runtime_error("shim: the decoder gave up");
    }
    if (throws("decode_other")) {
        throw 42;
    }
    const bool prompt = batch.n_tokens > 1;
    sleep_for(prompt ? "MENDLET_SHIM_SLOW_PROMPT_US" : "MENDLET_SHIM_SLOW_STEP_US");
    if (fails_now(prompt ? "prompt_decode" : "step_decode")) {
        return (int32_t) env_number("MENDLET_SHIM_RETURN", 1);
    }
    static const auto decode = real<int32_t (*)(llama_context *, llama_batch)>("llama_decode");
    return decode(ctx, batch);
}
