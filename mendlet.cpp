// mendlet: corrects one sentence per line of standard input with a language model.
//
// usage: mendlet MODEL_PATH [PROMPT]
//
// Each line is wrapped in a fixed correction prompt and extended greedily; the text is
// streamed to standard error and to the time-stamped log "llama.log", followed by the
// sentence's speed and the library's cumulative timing summary.  The line "q" or the
// end of input ends the run with status 0; any failure ends it with status 1.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "llama.h"

#include "common.h"
#include "legacy.h"
#include "log.h"
#include "report.h"

// Every allocation of the run ends here when memory runs out: there is nothing to save.
static void out_of_memory() {
    fputs("main: error: out of memory\n", stderr);
    _Exit(1);
}

// An exception that the library lets out ends the run with what it says, not with an abort.
static void uncaught_exception() {
    if (std::current_exception()) {
        try {
            throw;
        } catch (const std::exception & e) {
            fprintf(stderr, "main: error: %s\n", e.what());
        } catch (...) {
            fputs("main: error: unknown exception\n", stderr);
        }
    }
    _Exit(1);
}

// The failure line of the set-up step under way: it follows the library's message when a check
// fails inside that step, since callers know a model that cannot be loaded by that line.
static const char * set_up_failure = "";

// A failed check in the library ends the run with its message in one line, not with an abort.
// Several worker threads can fail the same check at once: the first writes, the others wait for
// the end.  The line goes past stdio, whose lock another thread may hold.
static void library_abort(const char * message) {
    static std::mutex first;
    first.lock();
    const int n = (int) strlen(message);
    dprintf(STDERR_FILENO, "main: error: %.*s\n%s", n - (n > 0 && message[n - 1] == '\n'), message, set_up_failure);
    _Exit(1);
}

int main(int argc, char ** argv) {
    // A closed standard stream's number would go to the next file opened (the model, llama.log).
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1) {
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }

    // Nothing written to standard error is checked, so a reader that goes away must not end the run.
    signal(SIGPIPE, SIG_IGN);

    std::set_new_handler(out_of_memory);
    std::set_terminate(uncaught_exception);
    ggml_set_abort_callback(library_abort);

    gpt_params params;

    if (argc < 2 || argv[1][0] == '-') {
        printf("usage: %s MODEL_PATH [PROMPT]\n", argc > 0 ? argv[0] : "mendlet");
        return 1;
    }

    params.model  = argv[1];
    params.prompt = "";

    // the most positions a sentence may take, prompt and generated text together
    const int n_len = 150;

    // the most prompt tokens one batch holds
    const int n_batch = 512;

    // Debian's ggml keeps its CPU code in modules chosen for the processor at run time.
    ggml_backend_load_all();

    llama_backend_init();
    llama_numa_init(params.numa);

    llama_model_params model_params = llama_model_default_params();
    // the library now puts every layer on every accelerator it finds; the run stays on the CPU
    ggml_backend_dev_t no_devices[] = { NULL };
    model_params.devices      = no_devices;
    model_params.n_gpu_layers = 0;

    set_up_failure = "main: error: unable to load model\n";
    llama_model * model = llama_model_load_from_file(params.model.c_str(), model_params);
    if (model == NULL) {
        fprintf(stderr, "%s: error: unable to load model\n", __func__);
        return 1;
    }

    const llama_vocab * vocab = llama_model_get_vocab(model);

    llama_context_params ctx_params = llama_context_default_params();

    ctx_params.n_ctx           = 2048;
    ctx_params.n_threads       = params.n_threads;
    ctx_params.n_threads_batch = params.n_threads_batch == -1 ? params.n_threads : params.n_threads_batch;
    // the timing summary needs the library's measurements, which it now skips by default
    ctx_params.no_perf         = false;

    set_up_failure = "main: error: failed to create the llama_context\n";
    llama_context * ctx = llama_init_from_model(model, ctx_params);
    if (ctx == NULL) {
        fprintf(stderr, "%s: error: failed to create the llama_context\n", __func__);
        return 1;
    }
    set_up_failure = "";

    llama_sampling sampling = llama_sampling_init();

    const std::string preamble =
        "You will see two sentences. The first is marked INCORRECT and has a plethora of spelling and "
        "grammatical issues, the second is marked CORRECT and shows the fixed version of the prior "
        "sentence. INCORRECT:";
    const std::string suffix = " CORRECT: ";
    std::string line;

    for (;;) {
        if (!std::getline(std::cin, line) || line == "q") {
            break;
        }

        params.prompt = preamble;
        params.prompt += line;
        params.prompt += suffix;

        std::vector<llama_token> tokens_list = llama_tokenize(ctx, params.prompt, true);

        const int n_ctx    = llama_n_ctx(ctx);
        const int n_kv_req = n_len;

        log_tee("\n%s: n_len = %d, n_ctx = %d, n_kv_req = %d\n", __func__, n_len, n_ctx, n_kv_req);

        if (n_kv_req > n_ctx) {
            log_tee("%s: error: n_kv_req > n_ctx, the required KV cache size is not big enough\n", __func__);
            log_tee("%s:        either reduce n_len or increase n_ctx\n", __func__);
            return 1;
        }

        fprintf(stderr, "\n");
        for (llama_token id : tokens_list) {
            fprintf(stderr, "%s", llama_token_to_piece(ctx, id).c_str());
        }
        fflush(stderr);

        if (tokens_list.empty()) {
            log_tee("\n%s: error: the model's vocabulary cannot encode this line; line skipped\n", __func__);
            continue;
        }
        // Such a prompt leaves no room to generate anyway; it is refused rather than cut.
        if (tokens_list.size() > (size_t) n_batch) {
            log_tee("\n%s: error: the prompt has %zu tokens, more than the %d of a batch; line skipped\n",
                    __func__, tokens_list.size(), n_batch);
            continue;
        }

        // every sentence starts from an empty context
        llama_memory_clear(llama_get_memory(ctx), true);

        llama_batch batch = llama_batch_init(n_batch, 0, 1);

        for (size_t i = 0; i < tokens_list.size(); i++) {
            llama_batch_add(batch, tokens_list[i], (llama_pos) i, { 0 }, false);
        }

        // only the last prompt token's scores are needed
        batch.logits[batch.n_tokens - 1] = true;

        if (llama_decode(ctx, batch) != 0) {
            log_tee("%s: llama_decode() failed\n", __func__);
            return 1;
        }

        int n_cur    = batch.n_tokens;
        int n_decode = 0;

        const int64_t t_main_start = ggml_time_us();

        // One candidate list serves all of the sentence's steps.  With a large vocabulary it is
        // megabytes, and allocating it and writing every field anew for each token is work the
        // token waits for; from one step to the next only the scores change (the greedy choice
        // leaves the records as they are).
        std::vector<llama_token_data> candidates;

        while (n_cur <= n_len) {
            {
                const int n_vocab = llama_vocab_n_tokens(vocab);
                const float * logits = llama_get_logits_ith(ctx, batch.n_tokens - 1);
                if (logits == NULL) {
                    log_tee("%s: error: no scores for batch entry %d\n", __func__, batch.n_tokens - 1);
                    return 1;
                }

                if (candidates.size() != (size_t) n_vocab) {
                    candidates.clear();
                    candidates.reserve(n_vocab);
                    for (llama_token token_id = 0; token_id < n_vocab; token_id++) {
                        candidates.push_back(llama_token_data{ token_id, 0.0f, 0.0f });
                    }
                }
                for (llama_token token_id = 0; token_id < n_vocab; token_id++) {
                    candidates[token_id].logit = logits[token_id];
                }

                llama_token_data_array candidates_p = { candidates.data(), candidates.size(), -1, false };

                const llama_token new_token_id = llama_sample_token_greedy(sampling, &candidates_p);

                if (llama_vocab_is_eog(vocab, new_token_id) || n_cur == n_len) {
                    log_tee("\n");
                    break;
                }

                log_tee("%s", llama_token_to_piece(ctx, new_token_id).c_str());
                fflush(stdout);

                llama_batch_clear(batch);
                llama_batch_add(batch, new_token_id, n_cur, { 0 }, true);

                n_decode += 1;
            }

            n_cur += 1;

            if (llama_decode(ctx, batch)) {
                fprintf(stderr, "%s : failed to eval, return code %d\n", __func__, 1);
                return 1;
            }
        }

        log_tee("\n");

        const int64_t t_main_end = ggml_time_us();

        float seconds, speed;
        sentence_speed(t_main_end - t_main_start, n_decode, &seconds, &speed);
        log_tee("%s: decoded %d tokens in %.2f s, speed: %.2f t/s\n", __func__, n_decode, seconds, speed);

        llama_print_timings(ctx, sampling);

        fprintf(stderr, "\n");

        llama_batch_free(batch);
    }

    llama_sampling_free(sampling);
    llama_free(ctx);
    llama_model_free(model);
    llama_backend_free();

    return 0;
}
