// The stand-ins for the older library's helpers, and the report line's arithmetic.

#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "common.h"
#include "harness.h"
#include "legacy.h"
#include "report.h"
#include "synthetic.h"

// A context on a synthetic model, for the calls that take one.
struct loaded {
    llama_model *   model = nullptr;
    llama_context * ctx   = nullptr;
    // A constructor cannot use ASSERT_ macros, so failures are left as null pointers. ctx stays
    // null when either the model or the context fails, and a test needs to check only m.ctx before
    // using it.
    explicit loaded(const std::string & name) {
        llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
        ggml_backend_load_all();
        model = llama_model_load_from_file(model_path(name).c_str(), llama_model_default_params());
        if (model != nullptr) {
            ctx = llama_init_from_model(model, llama_context_default_params());
        }
    }
    ~loaded() {
        // The context works on the model's data, so it has to go first.
        llama_free(ctx);
        llama_model_free(model);
    }
};

// Looks up the id of each text in vocab, which has to be the vocabulary of the model under test. A
// text that is not found fails the test but still takes its place in the list, so later positions
// do not shift.
static std::vector<llama_token> ids(const std::vector<std::string> & texts,
                                    const std::vector<synthetic_token> & vocab = synthetic_vocab()) {
    std::vector<llama_token> out;
    for (const std::string & t : texts) {
        out.push_back(synthetic_id(vocab, t));
        EXPECT_GE(out.back(), 0) << t;
    }
    return out;
}

// U+2581 in UTF-8, the character that SentencePiece vocabularies use for a blank.
static const std::string sp = "\xe2\x96\x81";

TEST(Layer, TokenizesTheWholePromptWithTheStartToken) {
    loaded m("demo");
    ASSERT_NE(m.ctx, nullptr);
    std::vector<std::string> words = { "<s>" };
    for (const char * w : { "You", "will", "see", "two", "sentences" }) {
        words.push_back(sp + w);
    }
    words.push_back(".");
    for (const char * w : { "The", "first", "is", "marked", "INCORRECT", "and", "has", "a", "plethora", "of",
                            "spelling", "and", "grammatical", "issues" }) {
        words.push_back(sp + w);
    }
    words.push_back(",");
    for (const char * w : { "the", "second", "is", "marked", "CORRECT", "and", "shows", "the", "fixed", "version",
                            "of", "the", "prior", "sentence" }) {
        words.push_back(sp + w);
    }
    words.insert(words.end(), { ".", sp + "INCORRECT", ":" });
    // the line: special-token text stays text, unknown characters fall back to bytes
    words.insert(words.end(), { "<0x3C>", "<0x73>", "<0x3E>", "<0xC3>", "<0xA9>" });
    // The blank that ends the prompt has no word to join and becomes a token of its own.
    words.insert(words.end(), { sp + "CORRECT", ":", sp });

    const std::vector<llama_token> expected = ids(words);
    EXPECT_EQ(llama_tokenize(m.ctx, correction_prompt("<s>\xc3\xa9"), true), expected);
    // With an empty line the five byte tokens drop out of the 47 above, which leaves 42.
    EXPECT_EQ(llama_tokenize(m.ctx, correction_prompt(""), true).size(), 42u);

    // The same call, still asking for the start token, gives the same list without its first
    // entry: the model has a say in whether one is added.
    loaded n("nobos");
    ASSERT_NE(n.ctx, nullptr);
    EXPECT_EQ(llama_tokenize(n.ctx, correction_prompt("<s>\xc3\xa9"), true),
              std::vector<llama_token>(expected.begin() + 1, expected.end()));
}

TEST(Layer, LongTextIsTokenizedInFull) {
    // more tokens than the first guess at the list's size: every byte a token, plus the start
    loaded m("demo");
    ASSERT_NE(m.ctx, nullptr);
    const std::string text(5000, 'x');
    const std::vector<llama_token> tokens = llama_tokenize(m.ctx, text, true);
    // Has to stop the test on a mismatch, because the checks below index up to the last token.
    // Looking at both ends shows that the list was neither cut short nor shifted.
    ASSERT_EQ(tokens.size(), 5002u); // start, "▁" and the bytes
    EXPECT_EQ(tokens[0], ids({ "<s>" })[0]);
    EXPECT_EQ(tokens[5001], ids({ "<0x78>" })[0]);
}

TEST(Layer, ByteLevelBpeTokenizesNonAsciiTextByteForByte) {
    loaded m("bpe");
    ASSERT_NE(m.ctx, nullptr);
    std::vector<synthetic_token> vocab;
    std::vector<std::string>     merges;
    synthetic_bpe_vocab(vocab, merges);
    // The pieces the pre-tokenizer cuts the prompt into; "café" has no merges and stays one
    // token per byte, the two bytes of "é" included.  There is no start token.
    std::vector<std::string> pieces = { "You" };
    // Here a blank belongs to the front of the word that follows it, and only the last one stands
    // alone.
    for (const char * w : { " will", " see", " two", " sentences", ".", " The", " first", " is", " marked",
                            " INCORRECT", " and", " has", " a", " plethora", " of", " spelling", " and",
                            " grammatical", " issues", ",", " the", " second", " is", " marked", " CORRECT",
                            " and", " shows", " the", " fixed", " version", " of", " the", " prior", " sentence",
                            ".", " INCORRECT", ":", "c", "a", "f", "\xc3", "\xa9", " CORRECT", ":", " " }) {
        // Byte-level vocabularies spell a blank and other unprintable bytes as printable
        // characters, so the pieces are converted before the lookup. Plain letters are spelled as
        // themselves, which is why "You" could go in directly.
        pieces.push_back(synthetic_bpe_text(w));
    }
    EXPECT_EQ(llama_tokenize(m.ctx, correction_prompt("caf\xc3\xa9"), true), ids(pieces, vocab));
}

TEST(Layer, TextTheVocabularyCannotSpellGivesNoTokens) {
    loaded m("nobytes");
    ASSERT_NE(m.ctx, nullptr);
    // The 42 tokens of the bare prompt and one each for " is" and " fixed": this model handles
    // ordinary words.
    EXPECT_EQ(llama_tokenize(m.ctx, correction_prompt(" is fixed"), true).size(), 44u);
    // One character without a token empties the whole list, the prompt's own words included, so no
    // partial prompt comes back.
    EXPECT_TRUE(llama_tokenize(m.ctx, correction_prompt(" is\r"), true).empty());
}

TEST(Layer, PiecesRenderSpecialTokensAndKeepTheirLength) {
    loaded m("demo");
    ASSERT_NE(m.ctx, nullptr);
    // The pieces are compared as std::string, length included: "<0x00>" has to give one zero byte,
    // while "<unused>" gives nothing. A comparison of C strings could not tell these two apart.
    const struct {
        std::string token, piece;
    } cases[] = {
        { "<s>", "<s>" }, { "</s>", "</s>" }, { "<mark>", "<mark>" }, { sp + "fixed", " fixed" },
        { "<0x41>", "A" }, { "<0x00>", std::string(1, '\0') }, { "<unused>", "" }, { "The", "The" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(llama_token_to_piece(m.ctx, ids({ c.token })[0]), c.piece) << c.token;
    }
    // longer than the first guess at the piece's size
    EXPECT_EQ(llama_token_to_piece(m.ctx, ids({ sp + "grammatical" })[0]), " grammatical");
}

TEST(Layer, BatchAddFillsTheNextEntryAndClearEmpties) {
    // Room for four tokens, no embeddings, and at most one sequence id per token.
    llama_batch batch = llama_batch_init(4, 0, 1);
    llama_batch_add(batch, 7, 0, { 0 }, false);
    llama_batch_add(batch, 9, 1, { 0 }, true);
    ASSERT_EQ(batch.n_tokens, 2);
    EXPECT_EQ(batch.token[1], 9);
    EXPECT_EQ(batch.pos[1], 1);
    EXPECT_EQ(batch.n_seq_id[1], 1);
    EXPECT_EQ(batch.seq_id[1][0], 0);
    EXPECT_EQ(batch.logits[0], 0);
    EXPECT_EQ(batch.logits[1], 1);
    llama_batch_clear(batch);
    EXPECT_EQ(batch.n_tokens, 0);
    // After the clear the next token goes into entry 0 again, over the 7 that was there.
    llama_batch_add(batch, 5, 3, { 0 }, true);
    EXPECT_EQ(batch.token[0], 5);
    EXPECT_EQ(batch.n_tokens, 1);
    llama_batch_free(batch);
}

TEST(Layer, GreedyChoiceTakesTheFirstOfTheGreatestAndCounts) {
    // Shared by all the cases, so that its count adds up over the calls.
    llama_sampling sampling = llama_sampling_init();
    const struct {
        std::vector<float> scores;
        llama_token        chosen;
    } cases[] = {
        { { 0.0f, 3.0f, -1.0f, 3.0f }, 1 },
        { { 2.0f, 2.0f, 2.0f }, 0 },
        { { -5.0f, -4.0f }, 1 },
        { { 1.0f }, 0 },
        { { NAN, 5.0f }, 0 },            // nothing is greater than NaN...
        { { 1.0f, NAN, 2.0f }, 2 },      // ...nor is NaN greater than anything
    };
    for (const auto & c : cases) {
        std::vector<llama_token_data> candidates;
        for (size_t i = 0; i < c.scores.size(); i++) {
            // The id is the candidate's position, so chosen can be read as an index into scores.
            // In the first case ids 1 and 3 tie at 3.0 and the earlier one wins.
            candidates.push_back({ (llama_token) i, c.scores[i], 0.0f });
        }
        // Nothing selected yet and not marked as sorted, so the first entry cannot be taken for
        // the greatest.
        llama_token_data_array array = { candidates.data(), candidates.size(), -1, false };
        EXPECT_EQ(llama_sample_token_greedy(sampling, &array), c.chosen);
    }
    // One for each of the six cases. The time may be 0, since calls this short can fall within one
    // microsecond.
    EXPECT_EQ(sampling.n_sample, 6);
    EXPECT_GE(sampling.t_sample_us, 0);
    llama_sampling_free(sampling);
}

TEST(Report, FiguresAreComputedInSinglePrecision) {
    // The first three cases sit on a rounding edge. As a float 0.005 is slightly too small and
    // prints 0.00, while 0.045 is slightly too large and prints 0.05; doubles would go the other
    // way. 3 / 0.064 is 46.875 exactly, but the float 0.064 is a little large, so the speed falls
    // just below and prints 46.87. In the last case the sign comes from the processor: x86 gives 0
    // / 0 a set sign bit, which glibc prints as "-nan".
    const struct {
        int64_t     t_us;
        int32_t     n_decode;
        const char *seconds, *speed;
    } cases[] = {
        { 5000, 0, "0.00", "0.00" },     // not 0.01
        { 45000, 0, "0.05", "0.00" },    // not 0.04
        { 64000, 3, "0.06", "46.87" },   // not 46.88
        { 1000000, 7, "1.00", "7.00" },
        { 0, 4, "0.00", "inf" },
        { 0, 0, "0.00", "-nan" },
    };
    for (const auto & c : cases) {
        float seconds, speed;
        sentence_speed(c.t_us, c.n_decode, &seconds, &speed);
        char text[64];
        // Passing a float to snprintf widens it to double without changing its value, so the
        // single-precision error shows in the digits.
        snprintf(text, sizeof text, "%.2f", seconds);
        EXPECT_STREQ(text, c.seconds) << c.t_us << " us";
        snprintf(text, sizeof text, "%.2f", speed);
        EXPECT_STREQ(text, c.speed) << c.t_us << " us, " << c.n_decode << " tokens";
    }
}
