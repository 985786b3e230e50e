// Start-up, set-up failures and sentence intake, seen from outside.

#include <sys/stat.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "gguf.h"
#include "harness.h"

// Runs mendlet as a separate program and judges it by exit status, standard output, standard error
// and llama.log. A test fills a run_options with arguments and input, hands it with a working
// directory to run_mendlet, and compares the returned run_result with expected text. The cases
// follow a run's own order: arguments refused before a model is touched, models the loader
// rejects, then lines of input. mendlet opens its log at the first message about a sentence, so an
// unchanged old_log shows that a run ended before beginning one.
static const std::string usage_tail = " MODEL_PATH [PROMPT]\n";
static const std::string old_log    = "an earlier run's log\n";

// A directory holding an earlier run's llama.log, to show a run leaves it alone.
static std::string dir_with_old_log() {
    const std::string dir = make_temp_dir();
    write_file(dir + "/llama.log", old_log);
    return dir;
}

TEST(CommandLine, RefusedStartsPrintUsageOnlyAndLeaveTheLogAlone) {
    // The empty list fails main's argc test, the others its test for a leading '-' in the first
    // argument. The "-m" case shows that a usable model in second place does not help.
    const std::vector<std::vector<std::string>> refused = {
        {}, { "-" }, { "-m", model_path("demo") }, { "--help" }, { "-x", "extra" },
    };
    for (const auto & args : refused) {
        const std::string dir = dir_with_old_log();
        run_options o;
        o.args  = args;
        o.input = "a sentence\n";
        const run_result r = run_mendlet(dir, o);
        const std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "usage: mendlet" + usage_tail) << shown;
        // The refusal comes before the library's back ends are loaded, so not even the library has
        // written anything here.
        EXPECT_EQ(r.err, "") << shown;
        EXPECT_EQ(r.log, old_log) << shown;
    }
}

TEST(CommandLine, UsageShowsTheInvocationNameUnchanged) {
    run_options o;
    // The "%s" would be expanded or read a missing argument if the name were used as a format;
    // main passes it as an argument to its own format, so it comes out as it went in.
    o.argv0 = "/some/dir/men%sdlet";
    const run_result r = run_mendlet(make_temp_dir(), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "usage: /some/dir/men%sdlet" + usage_tail);

    run_options none;
    // Without any argument main falls back to the name "mendlet", but some Linux kernels supply an
    // empty argv[0] instead. The name in the middle is therefore left open and only the text
    // around it is compared.
    none.no_argv = true;
    const run_result n = run_mendlet(make_temp_dir(), none);
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.out.substr(0, 7), "usage: ");
    EXPECT_EQ(n.out.substr(n.out.size() - usage_tail.size()), usage_tail);
}

// The same bytes on every run, so that the library's complaint about them is known.
static std::string noise(size_t n) {
    std::string bytes(n, '\0');
    // The state must not start at zero: shifts and exclusive-ors would keep it zero and all bytes
    // would be equal.
    uint32_t state = 2463534242u;
    for (char & b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Each step yields one byte, the top eight of the state's 32 bits.
        b = (char) (state >> 24);
    }
    return bytes;
}

// Where the demo model's tensor data begins: everything before it is the header.
static size_t data_offset(const std::string & path) {
    // The first field, no_alloc, and the null context make this read the metadata only, without
    // loading tensor data.
    gguf_init_params params = { true, nullptr };
    gguf_context * gguf = gguf_init_from_file(path.c_str(), params);
    // 0 stands for a file that could not be read; the caller asserts that the offset is above 0
    // before cutting the file by it.
    const size_t offset = gguf != nullptr ? gguf_get_data_offset(gguf) : 0;
    gguf_free(gguf);
    return offset;
}

TEST(CommandLine, ModelsThatCannotBeLoaded) {
    const std::string files = make_temp_dir();
    write_file(files + "/empty.gguf", "");
    write_file(files + "/text.gguf", "not a model at all\n");
    mkdir((files + "/folder.gguf").c_str(), 0755);
    write_file(files + "/noise.gguf", noise(4096));
    // The length 8 is needed because the literal holds zero bytes; without it the string would end
    // after \x03. A complete magic and version take the reader past its first check and into the
    // noise.
    write_file(files + "/noise-behind-magic.gguf", std::string("GGUF\x03\0\0\0", 8) + noise(4096));
    const std::string demo = read_file(model_path("demo"));
    const size_t header = data_offset(model_path("demo"));
    ASSERT_GT(header, 0u);
    ASSERT_LT(header, demo.size());
    // With a header of 1000 bytes in a file of 5000, this file gets 500 bytes and the next one
    // 1000 + 4000 / 2 = 3000, so the latter has a whole header but lacks half of its data.
    write_file(files + "/cut-in-header.gguf", demo.substr(0, header / 2));
    write_file(files + "/cut-in-data.gguf", demo.substr(0, header + (demo.size() - header) / 2));
    const struct {
        // library_says may stand anywhere in standard error, unless asserted is set: then it must
        // come directly before the closing line.
        std::string path, library_says;
        bool        asserted = false; // the library's line is an assertion, standing just before ours
    } cases[] = {
        { files + "/missing.gguf", "No such file or directory" },
        { files + "/text.gguf", "invalid magic characters" },
        { files + "/empty.gguf", "failed to load model" },
        { files + "/folder.gguf", "failed to load model" },
        { "", "llama_model_load_from_file_impl" },
        { model_path("novocab"), "error loading model" }, // a vocabulary of no entries
        { files + "/noise.gguf", "gguf_init_from_reader: invalid magic characters: " },
        { files + "/noise-behind-magic.gguf", "gguf_init_from_reader: failed to read header\n" },
        { files + "/cut-in-header.gguf", "gguf_init_from_reader: failed to read key-value pairs\n" },
        { files + "/cut-in-data.gguf", "error loading model: tensor 'token_embd.weight' data is not within the file "
                                       "bounds, model is corrupted or incomplete\n" },
        // named like an option but reached as a file, in the working directory (see below)
        { "./-text.gguf", "failed to load model from ./-text.gguf\n" },
        // the demo model but for one field, which the library checks by assertion
        { model_path("dupvocab"),
          "\nmain: error: <file>:<line>: GGML_ASSERT(id_to_token.size() == token_to_id.size()) failed\n", true },
        { model_path("noblocks"),
          "\nmain: error: <file>:<line>: GGML_ASSERT(hparams.n_layer_all > 0 && hparams.n_layer_all <= "
          "LLAMA_MAX_LAYERS) failed\n",
          true },
    };
    for (const auto & c : cases) {
        const std::string dir = dir_with_old_log();
        write_file(dir + "/-text.gguf", "not a model at all\n");
        run_options o;
        // The empty path gets as far as the loader too: its first character is the terminating
        // zero, not '-'.
        o.args  = { c.path };
        o.input = "a sentence\n";
        const run_result r = run_mendlet(dir, o);
        const std::string err  = mask_source_places(r.err);
        // Two routes end in this same line: main prints it when the loader returns null, and
        // library_abort appends it from set_up_failure when an assertion fails during loading.
        const std::string tail = "main: error: unable to load model\n";
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_TRUE(ends_with(err, (c.asserted ? c.library_says : "") + tail)) << c.path << "\n" << r.err;
        EXPECT_NE(err.find(c.library_says), std::string::npos) << c.path << "\n" << r.err;
        EXPECT_EQ(r.log, old_log) << c.path;
    }
}

TEST(CommandLine, ModelNamedLikeAnOptionIsReachedThroughDotSlash) {
    const std::string dir = make_temp_dir();
    write_file(dir + "/-demo.gguf", read_file(model_path("demo")));
    run_options o;
    // The second argument is accepted but has no effect, since main builds the prompt from each
    // input line.
    o.args  = { "./-demo.gguf", "an ignored prompt" };
    o.input = "x\n";
    const run_result r = run_mendlet(dir, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(own_err(r.err).find("CORRECT: The sentence is fixed.\n"), std::string::npos) << r.err;
}

TEST(CommandLine, SetUpReportsTheFixedContextSettings) {
    run_options o;
    o.args = { model_path("demo") };
    const run_result r = run_mendlet(make_temp_dir(), o);
    EXPECT_NE(r.err.find("n_ctx                 = 2048\n"), std::string::npos);
    // mendlet sets only n_ctx of these three; the other two are the library's defaults. The
    // n_batch of 512 in main sizes mendlet's own batch and is not passed to the context.
    EXPECT_NE(r.err.find("n_batch               = 2048\n"), std::string::npos);
    EXPECT_NE(r.err.find("n_ubatch              = 512\n"), std::string::npos);
}

TEST(Intake, RunsThatEndBeforeTheFirstSentence) {
    // The empty input ends the run because getline fails. A "q" without a newline is still read
    // successfully and ends it by comparison.
    for (const std::string input : { "", "q", "q\n", "q\nnever read\n" }) {
        const std::string dir = dir_with_old_log();
        run_options o;
        o.args  = { model_path("demo") };
        o.input = input;
        const run_result r = run_mendlet(dir, o);
        EXPECT_EQ(r.status, 0) << input;
        EXPECT_EQ(r.out, "") << input;
        EXPECT_EQ(own_err(r.err), "") << input;
        EXPECT_EQ(r.log, old_log) << input;
    }
}

TEST(Intake, LinesThatLookLikeTheEndAreSentences) {
    const std::string lines[] = { " q", "q ", "Q", "quit", "q\r", "" };
    for (const std::string & line : lines) {
        run_options o;
        o.args  = { model_path("demo") };
        o.input = line + "\nq\nnever read\n";
        const run_result r = run_mendlet(make_temp_dir(), o);
        EXPECT_EQ(r.status, 0);
        // One sentence means that the tested line was taken and the "q" after it ended the run.
        // Had the line itself ended the run the count would be 0, and had "q" been missed it would
        // be 3.
        EXPECT_EQ(count(r.err, "main: n_len"), 1) << "line [" << line << "]";
        EXPECT_NE(r.err.find("<s> " + correction_prompt(line) + "The sentence is fixed.\n"), std::string::npos)
            << "line [" << line << "]";
    }
}

TEST(Intake, EveryLineEndingCounts) {
    // CRLF keeps its carriage return; a last line without a newline is a sentence.
    run_options o;
    o.args  = { model_path("demo") };
    // getline removes only the '\n', so the first line is "first\r". Reading "second" reaches the
    // end of input but still succeeds; only the third read fails.
    o.input = "first\r\nsecond";
    const run_result r = run_mendlet(make_temp_dir(), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.err, "main: n_len"), 2);
    EXPECT_NE(r.err.find("INCORRECT:first\r CORRECT: The"), std::string::npos);
    EXPECT_NE(r.err.find("INCORRECT:second CORRECT: The"), std::string::npos);
}

// The echo is put together from the pieces of the tokens, not from the input string, so a match
// shows that tokenizing and rendering lose nothing.
TEST(Intake, PromptEchoIsTheLineByteForByte) {
    // tabs, a backslash escape, UTF-8, special-token text: nothing is trimmed or converted
    const std::string line = "\t tw\\no  sp\xc3\xa9" "ces <s></s><mark> \t";
    run_options o;
    o.args  = { model_path("demo") };
    o.input = line + "\n";
    const run_result r = run_mendlet(make_temp_dir(), o);
    EXPECT_EQ(r.status, 0);
    // The first newline ends the n_len message and the second opens the echo. The space after
    // "<s>" is not part of the start token, as it remains for the model without one below.
    EXPECT_NE(r.err.find("\n\n<s> " + correction_prompt(line) + "The sentence is fixed.\n"), std::string::npos);

    run_options nobos = o;
    nobos.args        = { model_path("nobos") };
    const run_result n = run_mendlet(make_temp_dir(), nobos);
    EXPECT_NE(n.err.find("\n\n " + correction_prompt(line) + "The sentence is fixed.\n"), std::string::npos);
}

TEST(Intake, RunningOutOfMemoryEndsTheRunWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than any limit allows";
#endif
    // The least address space a run needs to start and end, then a line too big for what is
    // left over: the prompt, its tokens or the tokenizer's work cannot be had.
    run_options o;
    o.args = { model_path("demo") };
    // The limit doubles from 64 MiB until a run succeeds, and that value is kept. If none does,
    // the loop stops at 64 GiB and the assertion after it fails.
    for (o.address_space = 64ul << 20; o.address_space < (64ul << 30); o.address_space *= 2) {
        if (run_mendlet(make_temp_dir(), o).status == 0) {
            break;
        }
    }
    ASSERT_LT(o.address_space, 64ul << 30);
    o.address_space += 128ul << 20;
    // The line has 20,971,520 bytes, and llama_tokenize reserves a 4-byte token for each byte of
    // the prompt, so the list alone takes over 80 MiB.
    o.input         = std::string(20u << 20, 'x') + "\n";
    const run_result r = run_mendlet(make_temp_dir(), o);
    EXPECT_EQ(r.status, 1);
    // The new-handler prints this and exits at once, so no std::bad_alloc is thrown that
    // llama_tokenize would catch and turn into a skipped line.
    const std::string tail = "main: error: out of memory\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}
