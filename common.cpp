#include "common.h"

#include <climits>
#include <exception>
#include <thread>

#if defined(__x86_64__) && defined(__linux__)
#include <cpuid.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <set>

// Intel's hybrid flag: CPUID leaf 7, EDX bit 15.
static bool is_hybrid_cpu() {
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (edx & (1u << 15));
}

// Core type of the CPU this thread runs on, from CPUID leaf 0x1a: 0x40 is a performance core.
static bool on_performance_core() {
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid_count(0x1a, 0, &eax, &ebx, &ecx, &edx) && (eax >> 24) == 0x40;
}

// First CPU of the core that cpu belongs to, so hyperthreads of one core count once.
static int core_of(int cpu) {
    char path[96];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/thread_siblings_list", cpu);
    FILE * f = fopen(path, "r");
    int first = cpu;
    if (f != nullptr) {
        if (fscanf(f, "%d", &first) != 1) {
            first = cpu;
        }
        fclose(f);
    }
    return first;
}

// Performance cores of a hybrid processor, found by running on each CPU in turn; 0 if unknown.
static int count_performance_cores() {
    cpu_set_t saved;
    if (pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) != 0) {
        return 0;
    }
    std::set<int> cores;
    const long n_cpu = sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < n_cpu && cpu < CPU_SETSIZE; ++cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 && on_performance_core()) {
            cores.insert(core_of(cpu));
        }
    }
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    return (int) cores.size();
}
#endif

int32_t gpt_params::get_math_cpu_count() {
#if defined(__x86_64__) && defined(__linux__)
    if (is_hybrid_cpu()) {
        const int n = count_performance_cores();
        if (n > 0) {
            return n;
        }
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) {
        return 4;
    }
    return n <= 4 ? (int32_t) n : (int32_t) (n / 2);
}

static const llama_vocab * vocab_of(const llama_context * ctx) {
    return llama_model_get_vocab(llama_get_model(ctx));
}

std::vector<llama_token> llama_tokenize(const llama_context * ctx, const std::string & text,
                                        bool add_special, bool parse_special) {
    const llama_vocab * vocab = vocab_of(ctx);
    // the library's lengths are 32-bit, and the list needs room for the text plus two
    if (text.size() > (size_t) INT32_MAX - 2) {
        return {};
    }
    std::vector<llama_token> tokens(text.size() + 2 * add_special);
    int32_t n;
    try {
        n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                           add_special, parse_special);
        if (n < 0 && n != INT32_MIN) {
            tokens.resize(-n);
            n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                               add_special, parse_special);
        }
    } catch (const std::exception &) {
        // a byte that neither a vocabulary entry nor a byte token spells
        n = 0;
    }
    tokens.resize(n > 0 ? n : 0);
    return tokens;
}

std::string llama_token_to_piece(const llama_context * ctx, llama_token token, bool special) {
    const llama_vocab * vocab = vocab_of(ctx);
    std::string piece(16, '\0');
    int32_t n;
    try {
        n = llama_token_to_piece(vocab, token, &piece[0], (int32_t) piece.size(), 0, special);
        if (n < 0) {
            piece.resize(-n);
            n = llama_token_to_piece(vocab, token, &piece[0], (int32_t) piece.size(), 0, special);
        }
    } catch (const std::exception &) {
        // an entry whose text the vocabulary's own alphabet cannot decode has no text to show
        n = 0;
    }
    piece.resize(n > 0 ? n : 0);
    return piece;
}

void llama_batch_clear(llama_batch & batch) {
    batch.n_tokens = 0;
}

void llama_batch_add(llama_batch & batch, llama_token id, llama_pos pos,
                     const std::vector<llama_seq_id> & seq_ids, bool logits) {
    const int32_t i = batch.n_tokens;
    batch.token[i]    = id;
    batch.pos[i]      = pos;
    batch.n_seq_id[i] = (int32_t) seq_ids.size();
    for (size_t s = 0; s < seq_ids.size(); ++s) {
        batch.seq_id[i][s] = seq_ids[s];
    }
    batch.logits[i] = logits;
    batch.n_tokens++;
}
