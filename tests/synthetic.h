// Tiny llama-architecture GGUF models whose greedy continuation is a table, so that tests
// know the exact output.  Every layer's attention and feed-forward weights are zero, the
// embeddings are one-hot and the output matrix maps each token to the one that follows it.
#pragma once

#include <map>
#include <string>
#include <vector>

struct gguf_context;

struct synthetic_token {
    std::string text;
    int         type; // llama.cpp's token types: 1 normal, 2 unknown, 3 control, 6 byte
};

struct synthetic_model {
    std::string                        tokenizer = "llama"; // or "gpt2", byte-level BPE
    std::vector<synthetic_token>       vocab;
    std::vector<std::string>           merges;  // BPE merges "left right", first ranked highest
    std::map<std::string, std::string> next;   // token text -> the text that follows it
    std::map<std::string, std::string> ties;   // token text -> a target it scores equal with
    bool        add_bos = true;
    std::string eot;                           // end-of-turn token's text, if any
    int         n_embd  = 32;                  // must exceed the number of distinct targets
    int         n_layer = 1;
    float       rms_eps = 1e-5f;
};

// The vocabulary the SentencePiece test models share: <unk>, <s>, </s>, the 256 bytes (unless
// left out, as some real vocabularies do), the words of the correction prompt with every
// "▁"-prefix of them, the test's output words and a few specials.
std::vector<synthetic_token> synthetic_vocab(bool with_bytes = true);

// bytes as a byte-level BPE vocabulary spells them: each byte one character of its alphabet.
std::string synthetic_bpe_text(const std::string & bytes);

// The byte-level BPE counterpart: <|endoftext|>, the 256 characters of the byte alphabet,
// the prompt's words with every "Ġ"-prefix of them and the merges that build them, specials.
void synthetic_bpe_vocab(std::vector<synthetic_token> & vocab, std::vector<std::string> & merges);

// The id of text in vocab, or -1.
int synthetic_id(const std::vector<synthetic_token> & vocab, const std::string & text);

// The model called name ("demo", "cycle", "stop", ...), or false for an unknown name.
bool synthetic_by_name(const std::string & name, synthetic_model & model);

// Sets the tokenizer's keys in gguf: vocab as a SentencePiece vocabulary with <unk>, <s> and
// </s> at ids 0 to 2, the start token added when add_bos; or, for "gpt2", as a byte-level BPE
// vocabulary with its merges, <|endoftext|> its start and end.
void synthetic_set_vocab(gguf_context * gguf, const std::vector<synthetic_token> & vocab, bool add_bos,
                         const std::string & tokenizer = "llama", const std::vector<std::string> & merges = {});

// Writes model as GGUF to path; false, with a message on standard error, on failure.
bool synthetic_write(const synthetic_model & model, const std::string & path);
