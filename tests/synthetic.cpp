#include "synthetic.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "ggml.h"
#include "gguf.h"

static const char * const space = "\xe2\x96\x81"; // "▁", SentencePiece's word start

// Words of the correction prompt and of the test models' output.
static const char * const words[] = {
    "You", "will", "see", "two", "sentences", "The", "first", "is", "marked", "INCORRECT", "and",
    "has", "a", "plethora", "of", "spelling", "grammatical", "issues", "the", "second", "CORRECT",
    "shows", "fixed", "version", "prior", "sentence",
};

std::vector<synthetic_token> synthetic_vocab(bool with_bytes) {
    std::vector<synthetic_token> vocab = { { "<unk>", 2 }, { "<s>", 3 }, { "</s>", 3 } };
    for (int b = 0; with_bytes && b < 256; b++) {
        char text[8];
        snprintf(text, sizeof text, "<0x%02X>", b);
        vocab.push_back({ text, 6 });
    }
    // The tokenizer only merges two pieces into one that is itself a token, so each word
    // needs all of its prefixes.
    std::set<std::string> seen;
    auto add = [&](const std::string & text, int type) {
        if (seen.insert(text).second) {
            vocab.push_back({ text, type });
        }
    };
    for (const char * word : words) {
        std::string piece = space;
        add(piece, 1);
        for (const char * c = word; *c != '\0'; c++) {
            piece += *c;
            add(piece, 1);
        }
    }
    for (const char * text : { ".", ",", ":", "T", "Th", "The" }) {
        add(text, 1);
    }
    add("<|eot|>", 3);
    add("<mark>", 3);
    add("<unused>", 5); // renders as nothing
    add("<|im_end|>", 3); // ends a chat model's turn, though neither end-of-sequence nor end-of-turn
    return vocab;
}

static bool stands_for_itself(unsigned byte) {
    return (byte >= 0x21 && byte <= 0x7e) || (byte >= 0xa1 && byte <= 0xac) || byte >= 0xae;
}

// The byte alphabet of byte-level BPE: printable bytes stand for themselves, the others for
// the code points from U+0100 on, in byte order.
static std::string bpe_char(unsigned char byte) {
    unsigned cp = byte;
    if (!stands_for_itself(byte)) {
        cp = 0x100;
        for (unsigned b = 0; b < byte; b++) {
            cp += !stands_for_itself(b);
        }
    }
    std::string utf8;
    if (cp < 0x80) {
        utf8 += (char) cp;
    } else {
        utf8 += (char) (0xc0 | (cp >> 6));
        utf8 += (char) (0x80 | (cp & 0x3f));
    }
    return utf8;
}

std::string synthetic_bpe_text(const std::string & bytes) {
    std::string text;
    for (unsigned char byte : bytes) {
        text += bpe_char(byte);
    }
    return text;
}

void synthetic_bpe_vocab(std::vector<synthetic_token> & vocab, std::vector<std::string> & merges) {
    vocab  = { { "<|endoftext|>", 3 } };
    merges = {};
    for (int b = 0; b < 256; b++) {
        vocab.push_back({ bpe_char((unsigned char) b), 1 });
    }
    std::set<std::string> seen;
    // Every piece is built from the one before it and the next character, so that a word
    // merges whole and nothing else merges at all.
    auto add_word = [&](const std::string & word) {
        std::string piece = synthetic_bpe_text(word.substr(0, 1));
        for (size_t i = 1; i < word.size(); i++) {
            const std::string next = synthetic_bpe_text(word.substr(i, 1));
            if (seen.insert(piece + next).second) {
                merges.push_back(piece + " " + next);
                vocab.push_back({ piece + next, 1 });
            }
            piece += next;
        }
    };
    add_word("You");
    for (const char * word : words) {
        add_word(std::string(" ") + word);
    }
    vocab.push_back({ "<|im_end|>", 3 });
}

int synthetic_id(const std::vector<synthetic_token> & vocab, const std::string & text) {
    for (size_t i = 0; i < vocab.size(); i++) {
        if (vocab[i].text == text) {
            return (int) i;
        }
    }
    return -1;
}

bool synthetic_by_name(const std::string & name, synthetic_model & m) {
    const std::string sp = space;
    m       = synthetic_model();
    m.vocab = synthetic_vocab(name != "nobytes");
    // "The sentence is fixed." then the end of sequence
    const std::map<std::string, std::string> demo = {
        { sp, "The" },          { "The", sp + "sentence" }, { sp + "sentence", sp + "is" },
        { sp + "is", sp + "fixed" }, { sp + "fixed", "." },  { ".", "</s>" },
    };
    if (name == "demo" || name == "nobos" || name == "nobytes") {
        m.next    = demo;
        m.add_bos = name != "nobos";
    } else if (name == "dupvocab") {
        // malformed ones: the demo model but for one field
        m.next = demo;
        m.vocab.push_back(m.vocab[synthetic_id(m.vocab, ".")]);
    } else if (name == "noblocks") {
        m.next    = demo;
        m.n_layer = 0;
    } else if (name == "negeps") {
        m.next    = demo;
        m.rms_eps = -1e-5f;
    } else if (name == "bpe") {
        // " fixed", then "é" in two tokens of one byte each, then the end of text
        m.tokenizer = "gpt2";
        synthetic_bpe_vocab(m.vocab, m.merges);
        const std::string g = synthetic_bpe_text(" "), e1 = synthetic_bpe_text("\xc3"), e2 = synthetic_bpe_text("\xa9");
        m.next    = { { g, g + "fixed" }, { g + "fixed", e1 }, { e1, e2 }, { e2, "<|endoftext|>" } };
        m.add_bos = false;
    } else if (name == "bpe-odd") {
        // an entry holding a character outside the byte alphabet, as a faulty conversion leaves it
        m.tokenizer = "gpt2";
        synthetic_bpe_vocab(m.vocab, m.merges);
        m.vocab.push_back({ "\xe2\x82\xac", 1 });
        const std::string g = synthetic_bpe_text(" ");
        m.next    = { { g, "\xe2\x82\xac" }, { "\xe2\x82\xac", g + "fixed" }, { g + "fixed", "<|endoftext|>" } };
        m.add_bos = false;
    } else if (name == "eog") {
        // a chat model's end of turn before the end of sequence
        m.next = { { sp, sp + "fixed" }, { sp + "fixed", "<|im_end|>" }, { "<|im_end|>", sp + "is" }, { sp + "is", "</s>" } };
        m.eot  = "<|eot|>";
    } else if (name == "cycle") {
        m.next = { { sp, sp + "a" }, { sp + "a", sp + "a" } };
    } else if (name == "stop") {
        m.next = { { sp, "</s>" } };
    } else if (name == "eot") {
        m.next = { { sp, sp + "fixed" }, { sp + "fixed", "<|eot|>" } };
        m.eot  = "<|eot|>";
    } else if (name == "control") {
        m.next = { { sp, "<mark>" }, { "<mark>", sp + "fixed" }, { sp + "fixed", "</s>" } };
    } else if (name == "empty") {
        // a token that renders as nothing, then a piece holding only a zero byte
        m.next = { { sp, "<unused>" }, { "<unused>", "<0x00>" }, { "<0x00>", sp + "fixed" }, { sp + "fixed", "</s>" } };
    } else if (name == "tie") {
        // " is" and " a" score the same after the prompt; the lower id must win
        m.next = { { sp, sp + "is" }, { sp + "is", "</s>" }, { sp + "a", "</s>" } };
        m.ties = { { sp + "a", sp + "is" } };
    } else if (name == "flat") {
        // nothing follows the prompt's last token: every score is equal
        m.next = {};
    } else if (name == "novocab") {
        m.vocab.clear();
    } else {
        return false;
    }
    return true;
}

void synthetic_set_vocab(gguf_context * gguf, const std::vector<synthetic_token> & vocab, bool add_bos,
                         const std::string & tokenizer, const std::vector<std::string> & merges) {
    gguf_set_val_str(gguf, "tokenizer.ggml.model", tokenizer.c_str());
    std::vector<const char *> texts;
    std::vector<int32_t>      types;
    std::vector<float>        scores;
    for (const synthetic_token & tok : vocab) {
        texts.push_back(tok.text.c_str());
        types.push_back(tok.type);
        scores.push_back(0.0f);
    }
    gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    if (tokenizer == "gpt2") {
        gguf_set_val_str(gguf, "tokenizer.ggml.pre", "gpt-2");
        std::vector<const char *> pairs;
        for (const std::string & merge : merges) {
            pairs.push_back(merge.c_str());
        }
        gguf_set_arr_str(gguf, "tokenizer.ggml.merges", pairs.data(), pairs.size());
        gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", 0);
        gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 0);
    } else {
        gguf_set_val_u32(gguf, "tokenizer.ggml.unknown_token_id", 0);
        gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", 1);
        gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 2);
    }
    gguf_set_val_bool(gguf, "tokenizer.ggml.add_bos_token", add_bos);
    gguf_set_val_bool(gguf, "tokenizer.ggml.add_eos_token", false);
}

static ggml_tensor * new_tensor(ggml_context * ctx, gguf_context * gguf, const std::string & name,
                                int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor * t = ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0)
                               : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    static float no_data;
    if (t->data == NULL) {
        t->data = &no_data; // an empty tensor still needs an address to be written from
    }
    memset(t->data, 0, ggml_nbytes(t));
    gguf_add_tensor(gguf, t);
    return t;
}

static void fill(ggml_tensor * t, float value) {
    float * data = (float *) t->data;
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        data[i] = value;
    }
}

bool synthetic_write(const synthetic_model & m, const std::string & path) {
    const int n_embd = m.n_embd, n_ff = 2 * m.n_embd, n_head = 4, n_layer = m.n_layer;
    const int n_vocab = (int) m.vocab.size();
    // ggml cannot write a tensor without elements: an empty vocabulary keeps one row
    const int n_rows = n_vocab;

    // Each distinct target gets a dimension of its own; a tie shares its partner's.
    std::map<int, int> dim;
    for (const auto & kv : m.next) {
        const int target = synthetic_id(m.vocab, kv.second);
        if (dim.count(target) == 0) {
            dim[target] = (int) dim.size();
        }
    }
    if ((int) dim.size() > n_embd) {
        fprintf(stderr, "synthetic: %zu targets need more than %d dimensions\n", dim.size(), n_embd);
        return false;
    }

    gguf_context * gguf = gguf_init_empty();
    gguf_set_val_str(gguf, "general.architecture", "llama");
    gguf_set_val_str(gguf, "general.name", "synthetic");
    gguf_set_val_u32(gguf, "llama.context_length", 4096);
    gguf_set_val_u32(gguf, "llama.embedding_length", n_embd);
    gguf_set_val_u32(gguf, "llama.block_count", n_layer);
    gguf_set_val_u32(gguf, "llama.feed_forward_length", n_ff);
    gguf_set_val_u32(gguf, "llama.attention.head_count", n_head);
    gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", m.rms_eps);

    synthetic_set_vocab(gguf, m.vocab, m.add_bos, m.tokenizer, m.merges);
    if (!m.eot.empty()) {
        gguf_set_val_u32(gguf, "tokenizer.ggml.eot_token_id", synthetic_id(m.vocab, m.eot));
    }

    const size_t n_floats = (size_t) 2 * n_embd * (n_rows + 1) +
                            (size_t) n_layer * (4 * n_embd * n_embd + 3 * n_embd * n_ff + 2 * n_embd);
    ggml_init_params params = { n_floats * sizeof(float) + 64 * ggml_tensor_overhead(), NULL, false };
    ggml_context * ctx = ggml_init(params);

    fill(new_tensor(ctx, gguf, "output_norm.weight", n_embd), 1.0f);
    for (int il = 0; il < n_layer; il++) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        fill(new_tensor(ctx, gguf, blk + "attn_norm.weight", n_embd), 1.0f);
        new_tensor(ctx, gguf, blk + "attn_q.weight", n_embd, n_embd);
        new_tensor(ctx, gguf, blk + "attn_k.weight", n_embd, n_embd);
        new_tensor(ctx, gguf, blk + "attn_v.weight", n_embd, n_embd);
        new_tensor(ctx, gguf, blk + "attn_output.weight", n_embd, n_embd);
        fill(new_tensor(ctx, gguf, blk + "ffn_norm.weight", n_embd), 1.0f);
        new_tensor(ctx, gguf, blk + "ffn_gate.weight", n_embd, n_ff);
        new_tensor(ctx, gguf, blk + "ffn_down.weight", n_ff, n_embd);
        new_tensor(ctx, gguf, blk + "ffn_up.weight", n_embd, n_ff);
    }

    // last, so that an empty vocabulary's empty tensors need no room between others
    ggml_tensor * embd   = new_tensor(ctx, gguf, "token_embd.weight", n_embd, n_rows);
    // without rows there are no scores to set, and the output falls back to the embedding
    ggml_tensor * output = n_rows > 0 ? new_tensor(ctx, gguf, "output.weight", n_embd, n_rows) : embd;

    float * embd_rows   = (float *) embd->data;
    float * output_rows = (float *) output->data;
    for (const auto & kv : m.next) {
        const int token = synthetic_id(m.vocab, kv.first);
        embd_rows[(size_t) token * n_embd + dim[synthetic_id(m.vocab, kv.second)]] = 1.0f;
    }
    for (const auto & kv : dim) {
        output_rows[(size_t) kv.first * n_embd + kv.second] = 1.0f;
    }
    for (const auto & kv : m.ties) {
        const int partner = synthetic_id(m.vocab, kv.second);
        output_rows[(size_t) synthetic_id(m.vocab, kv.first) * n_embd + dim[partner]] = 1.0f;
    }

    const bool ok = gguf_write_to_file(gguf, path.c_str(), false);
    if (!ok) {
        fprintf(stderr, "synthetic: cannot write %s\n", path.c_str());
    }
    ggml_free(ctx);
    gguf_free(gguf);
    return ok;
}
