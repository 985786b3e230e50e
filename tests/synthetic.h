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
    std::vector<synthetic_token>       vocab;
    std::map<std::string, std::string> next;   // token text -> the text that follows it
    std::map<std::string, std::string> ties;   // token text -> a target it scores equal with
    bool        add_bos = true;
    std::string eot;                           // end-of-turn token's text, if any
    int         n_embd  = 32;                  // must exceed the number of distinct targets
};

// The vocabulary every test model shares: <unk>, <s>, </s>, the 256 bytes, the words of the
// correction prompt with every "▁"-prefix of them, the test's output words and a few specials.
std::vector<synthetic_token> synthetic_vocab();

// The id of text in vocab, or -1.
int synthetic_id(const std::vector<synthetic_token> & vocab, const std::string & text);

// The model called name ("demo", "cycle", "stop", ...), or false for an unknown name.
bool synthetic_by_name(const std::string & name, synthetic_model & model);

// Sets the tokenizer's keys in gguf: vocab as a SentencePiece vocabulary with <unk>, <s> and
// </s> at ids 0 to 2, the start token added when add_bos.
void synthetic_set_vocab(gguf_context * gguf, const std::vector<synthetic_token> & vocab, bool add_bos);

// Writes model as GGUF to path; false, with a message on standard error, on failure.
bool synthetic_write(const synthetic_model & model, const std::string & path);
