// The sentence pass, seen from outside: streams, log file, limits and the timing summary.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "harness.h"
#include "synthetic.h"

static const std::string n_len_line = "\nmain: n_len = 150, n_ctx = 2048, n_kv_req = 150\n";

// Prompt tokens of the empty line: the start token and the prompt's 41 words and marks.
static const int empty_prompt = 42;

// The summary after every sentence, figures masked; a count of 0 shows as 1.
static std::string summary(int n_sample, int n_p_eval, int n_eval) {
    n_sample = std::max(1, n_sample);
    n_p_eval = std::max(1, n_p_eval);
    n_eval   = std::max(1, n_eval);
    char text[1024];
    snprintf(text, sizeof text,
             "\n"
             "llama_print_timings:        load time = F ms\n"
             "llama_print_timings:      sample time = F ms / %5d runs   ( F ms per token, F tokens per second)\n"
             "llama_print_timings: prompt eval time = F ms / %5d tokens ( F ms per token, F tokens per second)\n"
             "llama_print_timings:        eval time = F ms / %5d runs   ( F ms per token, F tokens per second)\n"
             "llama_print_timings:       total time = F ms / %5d tokens\n",
             n_sample, n_p_eval, n_eval, n_p_eval + n_eval);
    return text;
}

// Standard error of one sentence: echo, text, ending, report and summary.
static std::string sentence_err(const std::string & echo, const std::string & text, bool stopped, int n_decode,
                                const std::string & timings) {
    return n_len_line + "\n" + echo + text + (stopped ? "\n" : "") + "\nmain: decoded " +
           std::to_string(n_decode) + " tokens in F s, speed: F t/s\n" + timings + "\n";
}

static run_result run_model(const std::string & model, const std::string & input, std::string dir = "") {
    run_options o;
    o.args  = { model_path(model) };
    o.input = input;
    return run_mendlet(dir.empty() ? make_temp_dir() : dir, o);
}

TEST(Sentence, StreamsAndLogOfTwoSentences) {
    const long from = (long) time(nullptr);
    const run_result r = run_model("demo", "one\ntwo\n");
    const long to = (long) time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    const std::string text = "The sentence is fixed.";
    EXPECT_EQ(mask_figures(own_err(r.err)),
              sentence_err("<s> " + correction_prompt("one"), text, true, 5, summary(6, 45, 5)) +
                  sentence_err("<s> " + correction_prompt("two"), text, true, 5, summary(12, 90, 10)));

    const std::string log_sentence = "[T] " + n_len_line.substr(0) +
                                     "[T] The[T]  sentence[T]  is[T]  fixed[T] .[T] \n"
                                     "[T] \n"
                                     "[T] main: decoded 5 tokens in F s, speed: F t/s\n";
    ASSERT_TRUE(r.has_log);
    EXPECT_EQ(mask_figures(mask_stamps(r.log, from, to)), log_sentence + log_sentence);
}

TEST(Sentence, TheGenerationLimitOf150Positions) {
    // Prompts of 149, 150, 151 and 42 tokens in one run: 1, 0, 0 and 108 tokens follow.
    // The 151-token prompt is not sampled and its evaluation is booked with the next one.
    const std::string x149(149 - empty_prompt, 'x'), x150(150 - empty_prompt, 'x'), x151(151 - empty_prompt, 'x');
    const run_result r = run_model("cycle", x149 + "\n" + x150 + "\n" + x151 + "\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string a108;
    for (int i = 0; i < 108; i++) {
        a108 += " a";
    }
    EXPECT_EQ(mask_figures(own_err(r.err)),
              sentence_err("<s> " + correction_prompt(x149), " a", true, 1, summary(2, 149, 1)) +
                  sentence_err("<s> " + correction_prompt(x150), "", true, 0, summary(3, 299, 1)) +
                  sentence_err("<s> " + correction_prompt(x151), "", false, 0, summary(3, 299, 1)) +
                  sentence_err("<s> " + correction_prompt(""), a108, true, 108, summary(112, 492, 109)));
}

TEST(Sentence, HowGenerationEnds) {
    const std::vector<synthetic_token> vocab = synthetic_vocab();
    const bool is_first = synthetic_id(vocab, "\xe2\x96\x81is") < synthetic_id(vocab, "\xe2\x96\x81" "a");
    std::string unk108;
    for (int i = 0; i < 108; i++) {
        unk108 += "<unk>";
    }
    const struct {
        std::string model, text, log_text;
        int         n_decode;
    } cases[] = {
        { "stop", "", "", 0 },                                          // the first token ends it
        { "eot", " fixed", "[T]  fixed", 1 },                           // an end-of-turn token
        { "eog", " fixed", "[T]  fixed", 1 },                           // a chat model's end of turn
        { "control", "<mark> fixed", "[T] <mark>[T]  fixed", 2 },       // a control token that does not
        { "empty", " fixed", "[T] [T] [T]  fixed", 3 },                 // an empty piece, a zero byte
        { "tie", is_first ? " is" : " a", is_first ? "[T]  is" : "[T]  a", 1 }, // equal scores: lowest id
        { "flat", unk108, "", 108 },                                    // all scores equal: token 0
    };
    for (const auto & c : cases) {
        const run_result r = run_model(c.model, "\n");
        ASSERT_EQ(r.status, 0) << c.model << "\n" << r.err;
        EXPECT_EQ(mask_figures(own_err(r.err)),
                  sentence_err("<s> " + correction_prompt(""), c.text, true, c.n_decode,
                               summary(c.n_decode + 1, empty_prompt, c.n_decode)))
            << c.model;
        if (c.model != "flat") {
            EXPECT_EQ(mask_figures(mask_stamps(r.log, 0, 1L << 40)),
                      "[T] " + n_len_line + c.log_text + "[T] \n[T] \n[T] main: decoded " +
                          std::to_string(c.n_decode) + " tokens in F s, speed: F t/s\n")
                << c.model;
        }
    }
}

TEST(Sentence, EachSentenceStartsFromAnEmptyContext) {
    const run_result r = run_model("demo", "same line\nsame line\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string own = mask_figures(own_err(r.err));
    const size_t second = own.find(n_len_line, 1);
    ASSERT_NE(second, std::string::npos);
    const std::regex timings("\nllama_print_timings[^\n]*");
    EXPECT_EQ(std::regex_replace(own.substr(0, second), timings, ""),
              std::regex_replace(own.substr(second), timings, ""));
}

TEST(Sentence, PromptsBeyondTheBatchAreRefused) {
    // 512 tokens fill the batch; 513 do not fit and the line is skipped with a message.
    const std::string x512(512 - empty_prompt, 'x'), x513(513 - empty_prompt, 'x');
    const run_result r = run_model("demo", x512 + "\n" + x513 + "\none\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string refused = "\nmain: error: the prompt has 513 tokens, more than the 512 of a batch; line skipped\n";
    EXPECT_EQ(mask_figures(own_err(r.err)),
              sentence_err("<s> " + correction_prompt(x512), "", false, 0, summary(1, 1, 1)) + n_len_line +
                  "\n<s> " + correction_prompt(x513) + refused +
                  sentence_err("<s> " + correction_prompt("one"), "The sentence is fixed.", true, 5,
                               summary(6, 557, 5)));
    EXPECT_NE(r.log.find("] " + refused), std::string::npos);
}

TEST(Sentence, WithoutALogFileEveryMessageGoesOnceToStandardError) {
    const std::string dir = make_temp_dir();
    mkdir((dir + "/llama.log").c_str(), 0755);
    const run_result r = run_model("demo", "one\ntwo\n", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string failed = "Failed to open logfile 'llama.log' with error 'Is a directory'\n";
    const size_t at = r.err.find(failed);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(failed, at + 1), std::string::npos);
    std::string own = r.err.substr(at + failed.size());
    own = own.substr(0, own.find("~llama_context"));
    const std::string s = "[T] " + n_len_line + "\n<s> " + correction_prompt("one") +
                          "[T] The[T]  sentence[T]  is[T]  fixed[T] .[T] \n[T] \n[T] main: decoded 5 tokens in F s, speed: F t/s\n" +
                          summary(6, 45, 5) + "\n";
    const std::string t = "[T] " + n_len_line + "\n<s> " + correction_prompt("two") +
                          "[T] The[T]  sentence[T]  is[T]  fixed[T] .[T] \n[T] \n[T] main: decoded 5 tokens in F s, speed: F t/s\n" +
                          summary(12, 90, 10) + "\n";
    EXPECT_EQ(mask_figures(mask_stamps(own, 0, 1L << 40)), s + t);
}

TEST(Sentence, SummaryFieldsLineUp) {
    const run_result r = run_model("demo", "one\n");
    ASSERT_EQ(r.status, 0);
    const std::string f10 = "([ 0-9.]{10}) ms", f8 = "[ 0-9.]{8,}";
    const std::regex lines[] = {
        std::regex("\nllama_print_timings:        load time = " + f10 + "\n"),
        std::regex("\nllama_print_timings:      sample time = " + f10 + " / [ 0-9]{5} runs   \\(" + f8 +
                   " ms per token, " + f8 + " tokens per second\\)\n"),
        std::regex("\nllama_print_timings: prompt eval time = " + f10 + " / [ 0-9]{5} tokens \\(" + f8 +
                   " ms per token, " + f8 + " tokens per second\\)\n"),
        std::regex("\nllama_print_timings:        eval time = " + f10 + " / [ 0-9]{5} runs   \\(" + f8 +
                   " ms per token, " + f8 + " tokens per second\\)\n"),
        std::regex("\nllama_print_timings:       total time = " + f10 + " / [ 0-9]{5} tokens\n"),
    };
    for (const std::regex & line : lines) {
        EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
    }
}

// Lines with a byte that a vocabulary without byte tokens has no entry for: each is skipped
// with a message, and the ordinary line after it is corrected as if nothing had happened.
TEST(Vocabulary, LinesTheVocabularyCannotEncodeAreSkipped) {
    const std::string ordinary = " is fixed"; // 44 prompt tokens, all of them vocabulary entries
    const std::string lines[] = {
        " is\r",                           // the end of a CRLF line
        "q\r",                             // not the end of the run
        " is\xc3\xa9",                     // a non-ASCII letter
        " is\xe6\x97\xa5\xe6\x9c\xac",     // characters of three bytes
        " is\xf0\x9f\x98\x80",             // a character of four bytes
        std::string(" is\0", 4),           // a NUL byte
        " is\xff",                         // invalid UTF-8
    };
    const std::string skipped = "\nmain: error: the model's vocabulary cannot encode this line; line skipped\n";
    std::string input, err, log;
    int n = 0;
    for (const std::string & line : lines) {
        input += line + "\n" + ordinary + "\n";
        n++;
        err += n_len_line + "\n" + skipped +
               sentence_err("<s> " + correction_prompt(ordinary), "The sentence is fixed.", true, 5,
                            summary(6 * n, 44 * n, 5 * n));
        log += "[T] " + n_len_line + "[T] " + skipped + "[T] " + n_len_line +
               "[T] The[T]  sentence[T]  is[T]  fixed[T] .[T] \n[T] \n[T] main: decoded 5 tokens in F s, speed: F t/s\n";
    }
    const run_result r = run_model("nobytes", input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(mask_figures(own_err(r.err)), err);
    EXPECT_EQ(mask_figures(mask_stamps(r.log, 0, 1L << 40)), log);
}

// Byte-level BPE spells every byte, so the same lines are corrected there; invalid UTF-8 reaches
// the model as U+FFFD.  A character may come in two tokens of one byte each: both streams get
// the bytes exactly as they come.
TEST(Vocabulary, ByteLevelBpeTakesEveryLineAndStreamsBytesExactly) {
    const std::string text = " fixed\xc3\xa9";
    // the empty line's prompt is 41 tokens; "café" adds five, one per byte
    const run_result r = run_model("bpe", "caf\xc3\xa9\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mask_figures(own_err(r.err)),
              sentence_err(correction_prompt("caf\xc3\xa9"), text, true, 3, summary(4, 46, 3)));
    EXPECT_EQ(mask_figures(mask_stamps(r.log, 0, 1L << 40)),
              "[T] " + n_len_line + "[T]  fixed[T] \xc3[T] \xa9[T] \n[T] \n[T] main: decoded 3 tokens in F s, speed: F t/s\n");

    const struct {
        std::string line, echo;
    } cases[] = {
        { "\r", "\r" },
        { "q\r", "q\r" },
        { std::string("\0", 1), "" }, // its piece is the zero byte, which "%s" ends at
        { "\xff", "\xef\xbf\xbd" },
        { "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80" },
    };
    for (const auto & c : cases) {
        const run_result b = run_model("bpe", c.line + "\n");
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_NE(b.err.find("\n\n" + correction_prompt(c.echo) + text + "\n\nmain: decoded 3 tokens"),
                  std::string::npos)
            << b.err;
    }

    // An entry outside the byte alphabet, as a faulty conversion leaves it, is rendered somehow
    // by the library and does not stop the stream.
    const run_result odd = run_model("bpe-odd", "\n");
    EXPECT_EQ(odd.status, 0) << odd.err;
    EXPECT_NE(odd.err.find(" fixed\n\nmain: decoded 2 tokens"), std::string::npos) << odd.err;
}
