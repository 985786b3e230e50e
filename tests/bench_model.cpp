/*
 * Builds a whole llama-style model in memory and writes it as one GGUF file. bench_model_write
 * first fills up the vocabulary, since its final size sets the shapes of the embedding and output
 * matrices, then stores the metadata, sizes one ggml memory pool for the tensors, and lets writer
 * create, fill and register them. The random generator lives in writer, so the order of the matrix
 * calls decides which weights each tensor gets. The gguf context refers to tensor data in the
 * pool, so the pool is freed after the file is written.
 */
#include "bench_model.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "synthetic.h"

static const char * const space = "\xe2\x96\x81"; // "▁", SentencePiece's word start

// The test vocabulary, then made-up words "▁a", "▁b", ... "▁aa", ... that it lacks.
static std::vector<synthetic_token> full_vocab(int n_vocab) {
    std::vector<synthetic_token> vocab = synthetic_vocab();
    std::set<std::string> seen;
    for (const synthetic_token & tok : vocab) {
        seen.insert(tok.text);
    }
    // i counts through words as spreadsheet columns do, with no digit for zero: 1 gives "a", 26
    // "z", 27 "aa", 28 "ab". A word already in the vocabulary is skipped and the next i tried, so
    // the entries added here are unique. If the test vocabulary already has n_vocab entries or
    // more, nothing is added or cut.
    for (uint64_t i = 1; (int) vocab.size() < n_vocab; i++) {
        std::string word;
        for (uint64_t n = i; n > 0; n = (n - 1) / 26) {
            word.insert(word.begin(), (char) ('a' + (n - 1) % 26));
        }
        std::string text = space + word;
        if (seen.insert(text).second) {
            vocab.push_back({ text, 1 });
        }
    }
    return vocab;
}

// xorshift64*: fast, and the same weights on every run.
struct random_source {
    // The seed must not be 0: the shifts and xors would keep the state at 0 for good.
    uint64_t state = 0x9e3779b97f4a7c15ull;

    float uniform(float limit) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const uint64_t r = state * 0x2545f4914f6cdd1dull;
        // The top 24 bits fit a float exactly. Scaled by 2 / 2^24 they run from 0 to just under 2,
        // so the result lies from -limit up to but not including limit.
        return limit * ((float) (r >> 40) * (2.0f / 16777216.0f) - 1.0f);
    }
};

struct writer {
    ggml_context * ctx;
    gguf_context * gguf;
    random_source  random;

    ggml_tensor * add(const std::string & name, ggml_type type, int64_t ne0, int64_t ne1) {
        ggml_tensor * t = ne1 == 1 ? ggml_new_tensor_1d(ctx, type, ne0) : ggml_new_tensor_2d(ctx, type, ne0, ne1);
        ggml_set_name(t, name.c_str());
        // Registers the tensor with its data pointer; the values can be filled in later, as long
        // as that happens before the file is written.
        gguf_add_tensor(gguf, t);
        return t;
    }

    void ones(const std::string & name, int64_t n) {
        ggml_tensor * t = add(name, GGML_TYPE_F32, n, 1);
        float * data = (float *) t->data;
        for (int64_t i = 0; i < n; i++) {
            data[i] = 1.0f;
        }
    }

    // Uniform values of variance 1/ne0, so that activations keep their scale layer after layer.
    ggml_tensor * matrix(const std::string & name, int64_t ne0, int64_t ne1, float limit = 0.0f) {
        ggml_tensor * t = add(name, GGML_TYPE_F16, ne0, ne1);
        // A limit of 0 asks for the default. Uniform values within plus or minus limit have
        // variance limit^2 / 3, so sqrt(3 / ne0) gives 1 / ne0; for ne0 = 896 the limit is about
        // 0.058.
        if (limit == 0.0f) {
            limit = std::sqrt(3.0f / (float) ne0);
        }
        std::vector<float> row(ne0);
        ggml_fp16_t * data = (ggml_fp16_t *) t->data;
        // Converting row by row needs just one row of 32-bit floats beside the F16 result.
        for (int64_t r = 0; r < ne1; r++) {
            for (float & v : row) {
                v = random.uniform(limit);
            }
            ggml_fp32_to_fp16_row(row.data(), data + r * ne0, ne0);
        }
        return t;
    }
};

bool bench_model_write(const bench_model_shape & s, const std::string & path) {
    const std::vector<synthetic_token> vocab = full_vocab(s.n_vocab);
    const int64_t n_embd = s.n_embd, n_vocab = (int64_t) vocab.size(), n_ff = s.n_ff;
    // Key and value matrices shrink with the number of their heads: 896 / 14 * 2 = 128 with the
    // default shape.
    const int64_t n_embd_kv = n_embd / s.n_head * s.n_head_kv;
    if (n_embd % s.n_head != 0 || s.n_head % s.n_head_kv != 0 || s.n_layer < 1) {
        fprintf(stderr, "bench_model: inconsistent shape\n");
        return false;
    }

    gguf_context * gguf = gguf_init_empty();
    gguf_set_val_str(gguf, "general.architecture", "llama");
    gguf_set_val_str(gguf, "general.name", "bench");
    gguf_set_val_u32(gguf, "general.file_type", 1); // F16
    gguf_set_val_u32(gguf, "llama.context_length", 32768);
    gguf_set_val_u32(gguf, "llama.embedding_length", (uint32_t) n_embd);
    gguf_set_val_u32(gguf, "llama.block_count", (uint32_t) s.n_layer);
    gguf_set_val_u32(gguf, "llama.feed_forward_length", (uint32_t) n_ff);
    gguf_set_val_u32(gguf, "llama.attention.head_count", (uint32_t) s.n_head);
    gguf_set_val_u32(gguf, "llama.attention.head_count_kv", (uint32_t) s.n_head_kv);
    gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-6f);
    gguf_set_val_f32(gguf, "llama.rope.freq_base", 1000000.0f);

    synthetic_set_vocab(gguf, vocab, true);

    // Query and output matrices, then key and value, then the three feed-forward ones: 14,909,440
    // weights per layer with the default shape.
    const int64_t per_layer = 2 * n_embd * n_embd + 2 * n_embd * n_embd_kv + 3 * n_embd * n_ff;
    const size_t n_halves = (size_t) (2 * n_embd * n_vocab + s.n_layer * per_layer);
    // Two norms per layer and the final one, each n_embd long.
    const size_t n_floats = (size_t) (2 * s.n_layer + 1) * n_embd;
    // Each layer adds nine tensors; the other three are the embedding, the output norm and the
    // output matrix. A tensor added below must be counted here and in the sizes above, because the
    // pool does not grow.
    const size_t n_tensors = 9 * (size_t) s.n_layer + 3;
    ggml_init_params params = { n_halves * sizeof(ggml_fp16_t) + n_floats * sizeof(float) +
                                    n_tensors * (ggml_tensor_overhead() + GGML_MEM_ALIGN),
                                NULL, false };
    ggml_context * ctx = ggml_init(params);
    if (ctx == NULL) {
        fprintf(stderr, "bench_model: no memory for %zu weights\n", n_halves);
        gguf_free(gguf);
        return false;
    }

    writer w = { ctx, gguf, {} };
    w.matrix("token_embd.weight", n_embd, n_vocab, 1.0f);
    w.ones("output_norm.weight", n_embd);
    ggml_tensor * output = w.matrix("output.weight", n_embd, n_vocab);
    for (int il = 0; il < s.n_layer; il++) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        w.ones(blk + "attn_norm.weight", n_embd);
        w.matrix(blk + "attn_q.weight", n_embd, n_embd);
        w.matrix(blk + "attn_k.weight", n_embd, n_embd_kv);
        w.matrix(blk + "attn_v.weight", n_embd, n_embd_kv);
        w.matrix(blk + "attn_output.weight", n_embd, n_embd);
        w.ones(blk + "ffn_norm.weight", n_embd);
        w.matrix(blk + "ffn_gate.weight", n_embd, n_ff);
        w.matrix(blk + "ffn_down.weight", n_ff, n_embd);
        w.matrix(blk + "ffn_up.weight", n_embd, n_ff);
    }

    // Only words are ever chosen: a score of 0 never beats the greatest of the words' random
    // scores, so no end of text cuts a sentence short and no raw byte reaches the output.
    ggml_fp16_t * output_rows = (ggml_fp16_t *) output->data;
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int64_t id = 0; id < n_vocab; id++) {
        // Row id of the output matrix produces the score of token id, so clearing the row fixes
        // that score at 0.
        if (vocab[id].type != 1) {
            for (int64_t i = 0; i < n_embd; i++) {
                output_rows[id * n_embd + i] = zero;
            }
        }
    }

    // The false asks for the tensor data too, not just the metadata.
    const bool ok = gguf_write_to_file(gguf, path.c_str(), false);
    if (!ok) {
        fprintf(stderr, "bench_model: cannot write %s\n", path.c_str());
    }
    ggml_free(ctx);
    gguf_free(gguf);
    return ok;
}
