// Exits that need the library to fail, the parameters the library is handed, the log of an
// earlier run and the printed figures, seen from outside with the shim in front of libllama.

#include <cmath>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "harness.h"

static const std::string n_len_line = "\nmain: n_len = 150, n_ctx = 2048, n_kv_req = 150\n";

// mendlet on model with the shim loaded in front of libllama and set by env ("NAME=value").
static run_result run_shimmed(const std::string & dir, const std::string & model, const std::string & input,
                              const std::vector<std::string> & env) {
    run_options o;
    o.args  = { model_path(model) };
    o.input = input;
    o.env   = env;
    o.env.push_back(shim_preload());
    return run_mendlet(dir, o);
}

TEST(Exits, ContextThatCannotBeCreated) {
    const struct {
        std::string env, err_tail;
    } cases[] = {
        { "MENDLET_SHIM_FAIL=init_from_model", "\nmain: error: failed to create the llama_context\n" },
        // the library's own line break is not doubled, and the step's line follows
        { "MENDLET_SHIM_ABORT=init_from_model", "\nmain: error: <file>:<line>: shim: the context cannot be set up\n"
                                                "main: error: failed to create the llama_context\n" },
    };
    for (const auto & c : cases) {
        const run_result r = run_shimmed(make_temp_dir(), "demo", "one\n", failing({ c.env }));
        EXPECT_EQ(r.status, 1) << c.env;
        EXPECT_EQ(r.out, "") << c.env;
        EXPECT_TRUE(ends_with(mask_source_places(r.err), c.err_tail)) << c.env << "\n" << r.err;
        EXPECT_EQ(own_err(r.err), "") << c.env << ": a sentence was read";
        EXPECT_FALSE(r.has_log) << c.env;
    }
}

TEST(Exits, FailedEvaluations) {
    // Steps of the demo model's answer: "The", " sentence", " is", " fixed", "."; a failed
    // step's token has been streamed already.
    const struct {
        const char * what;
        std::vector<std::string> env;
        int          sentences;        // begun, the failing one included
        std::string  line;             // the failing sentence
        std::string  streamed;         // its text on standard error before the message
        std::string  logged;           // the same in llama.log
        std::string  err_message;      // as standard error ends
        std::string  log_message;      // as llama.log ends, behind its stamp
        std::string  model = "demo";
    } cases[] = {
        { "prompt of the first sentence", { "MENDLET_SHIM_FAIL=prompt_decode", "MENDLET_SHIM_RETURN=1" }, 1, "one", "",
          "", "main: llama_decode() failed\n", "[T] main: llama_decode() failed\n" },
        { "prompt of the second sentence",
          { "MENDLET_SHIM_FAIL=prompt_decode", "MENDLET_SHIM_FAIL_AT=2", "MENDLET_SHIM_RETURN=-1" }, 2, "two", "", "",
          "main: llama_decode() failed\n", "[T] main: llama_decode() failed\n" },
        { "first step", { "MENDLET_SHIM_FAIL=step_decode", "MENDLET_SHIM_RETURN=7" }, 1, "one", "The", "[T] The",
          "main : failed to eval, return code 1\n", "" },
        { "third step", { "MENDLET_SHIM_FAIL=step_decode", "MENDLET_SHIM_FAIL_AT=3", "MENDLET_SHIM_RETURN=-3" }, 1,
          "one", "The sentence is", "[T] The[T]  sentence[T]  is", "main : failed to eval, return code 1\n", "" },
        { "first step of the second sentence",
          { "MENDLET_SHIM_FAIL=step_decode", "MENDLET_SHIM_FAIL_AT=6", "MENDLET_SHIM_RETURN=2" }, 2, "two", "The",
          "[T] The", "main : failed to eval, return code 1\n", "" },
        // an assertion of the library on its worker threads, with no shim at work; several
        // threads may fail it at once, and the message must still be written once
        { "negative norm epsilon", {}, 1, "one", "", "", "main: error: <file>:<line>: GGML_ASSERT(eps >= 0.0f) failed\n",
          "", "negeps" },
    };
    for (const auto & c : cases) {
        const run_result r = run_shimmed(make_temp_dir(), c.model, "one\ntwo\nthree\n", failing(c.env));
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        const std::string own = mask_source_places(own_err(r.err));
        EXPECT_EQ(count(own, n_len_line), c.sentences) << c.what;
        EXPECT_EQ(count(own, "main: decoded "), c.sentences - 1) << c.what;
        EXPECT_TRUE(ends_with(own, n_len_line + "\n<s> " + correction_prompt(c.line) + c.streamed + c.err_message))
            << c.what << "\n" << own;

        ASSERT_TRUE(r.has_log) << c.what;
        const std::string log = mask_stamps(r.log, 0, 1L << 40);
        EXPECT_EQ(count(log, n_len_line), c.sentences) << c.what;
        EXPECT_TRUE(ends_with(log, "[T] " + n_len_line + c.logged + c.log_message)) << c.what << "\n" << log;
    }
}

TEST(Exits, ExceptionsFromTheLibrary) {
    // One the run cannot get past ends it with what it says, after everything already logged.
    const struct {
        const char * mode;
        std::string  message;
    } fatal[] = {
        { "decode", "main: error: shim: the decoder gave up\n" },
        { "decode_other", "main: error: unknown exception\n" },
    };
    for (const auto & c : fatal) {
        const run_result r = run_shimmed(make_temp_dir(), "demo", "one\n",
                                         failing({ std::string("MENDLET_SHIM_THROW=") + c.mode }));
        EXPECT_EQ(r.status, 1) << c.mode;
        EXPECT_TRUE(ends_with(own_err(r.err), n_len_line + "\n<s> " + correction_prompt("one") + c.message))
            << c.mode << "\n" << r.err;
        EXPECT_EQ(mask_stamps(r.log, 0, 1L << 40), "[T] " + n_len_line) << c.mode;
    }

    // A token list the library cannot count is a line it cannot encode: skipped, the run goes on.
    const run_result t = run_shimmed(make_temp_dir(), "demo", "one\ntwo\n", { "MENDLET_SHIM_THROW=tokenize_overflow" });
    EXPECT_EQ(t.status, 0);
    const std::string skipped = "\nmain: error: the model's vocabulary cannot encode this line; line skipped\n";
    EXPECT_EQ(own_err(t.err), n_len_line + "\n" + skipped + n_len_line + "\n" + skipped);

    // A token the library cannot render shows as nothing, in the echo and in the answer, and
    // is decoded and counted all the same.
    const run_result p = run_shimmed(make_temp_dir(), "demo", "one\n", { "MENDLET_SHIM_THROW_PIECE= sentence" });
    EXPECT_EQ(p.status, 0);
    std::string echo = correction_prompt("one");
    echo.replace(echo.find("prior sentence."), 15, "prior.");
    EXPECT_NE(own_err(p.err).find("\n<s> " + echo + "The is fixed.\n\nmain: decoded 5 tokens"), std::string::npos)
        << p.err;
    EXPECT_NE(mask_stamps(p.log, 0, 1L << 40).find("[T] The[T] [T]  is[T]  fixed[T] .[T] \n"), std::string::npos);
}

TEST(Exits, TheLoaderIsAskedForNoOffload) {
    const run_result r = run_shimmed(make_temp_dir(), "demo", "", { "MENDLET_SHIM_SHOW_MODEL_PARAMS=1" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count("\n" + r.err, "\nshim: n_gpu_layers 0, devices empty\n"), 1) << r.err;
}

TEST(Log, ARunWithASentenceReplacesAnEarlierLog) {
    // longer than the new log, so that writing over its start would leave a tail behind
    const std::string dir = make_temp_dir();
    std::string old_log;
    for (int i = 0; i < 1000; i++) {
        old_log += "[1] an earlier run's line\n";
    }
    write_file(dir + "/llama.log", old_log);
    run_options o;
    o.args  = { model_path("demo") };
    o.input = "one\n";
    const run_result r = run_mendlet(dir, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mask_figures(mask_stamps(r.log, 0, 1L << 40)),
              "[T] " + n_len_line + "[T] The[T]  sentence[T]  is[T]  fixed[T] .[T] \n[T] \n"
                                    "[T] main: decoded 5 tokens in F s, speed: F t/s\n");
}

// The figures of one report line, and of one summary, as printed.
struct report_figures {
    int    n_decode;
    double seconds, speed;
};
struct rate_figures {
    double ms;
    int    count;
    double ms_per_token, per_second;
};
struct summary_figures {
    double       load_ms;
    rate_figures sample, prompt, eval;
    double       total_ms;
    int          total_count;
};

static const std::string number = "(-?[0-9]+\\.[0-9]+|-?inf|-?nan)";

static std::vector<report_figures> reports_in(const std::string & err) {
    static const std::regex report("main: decoded ([0-9]+) tokens in " + number + " s, speed: " + number + " t/s\n");
    std::vector<report_figures> found;
    for (std::sregex_iterator it(err.begin(), err.end(), report), end; it != end; ++it) {
        found.push_back({ std::stoi((*it)[1]), strtod((*it)[2].str().c_str(), nullptr),
                          strtod((*it)[3].str().c_str(), nullptr) });
    }
    return found;
}

static std::vector<summary_figures> summaries_in(const std::string & err) {
    const std::string rates = " *" + number + " ms per token, *" + number + " tokens per second\\)\n";
    static const std::regex summary("\nllama_print_timings:        load time = *" + number + " ms\n"
                                    "llama_print_timings:      sample time = *" + number + " ms / *([0-9]+) runs   \\(" +
                                    rates + "llama_print_timings: prompt eval time = *" + number +
                                    " ms / *([0-9]+) tokens \\(" + rates +
                                    "llama_print_timings:        eval time = *" + number + " ms / *([0-9]+) runs   \\(" +
                                    rates + "llama_print_timings:       total time = *" + number +
                                    " ms / *([0-9]+) tokens\n");
    std::vector<summary_figures> found;
    for (std::sregex_iterator it(err.begin(), err.end(), summary), end; it != end; ++it) {
        const std::smatch & m = *it;
        auto f = [&](int i) { return strtod(m[i].str().c_str(), nullptr); };
        auto n = [&](int i) { return std::stoi(m[i]); };
        found.push_back({ f(1), { f(2), n(3), f(4), f(5) }, { f(6), n(7), f(8), f(9) }, { f(10), n(11), f(12), f(13) },
                          f(14), n(15) });
    }
    return found;
}

// Half the last printed digit, and a little for the binary fractions.
static const double rounding = 0.005 + 1e-6;

// Whether shown, printed with two decimals, can be a value within [lo, hi].
static bool within(double shown, double lo, double hi) {
    return shown >= lo - rounding * (1 + 1e-6 * std::fabs(lo)) && shown <= hi + rounding * (1 + 1e-6 * std::fabs(hi));
}

// A summary line's rates against its time and count; a printed 0.00 ms may stand for no time at all.
static void expect_rates(const rate_figures & r, const std::string & what) {
    const double lo = std::max(0.0, r.ms - rounding), hi = r.ms + rounding;
    EXPECT_GE(r.count, 1) << what;
    EXPECT_TRUE(within(r.ms_per_token, lo / r.count, hi / r.count)) << what << ": " << r.ms_per_token << " ms per token";
    const bool no_time = r.ms < rounding;
    if (no_time && (std::isinf(r.per_second) || std::isnan(r.per_second))) {
        return;
    }
    EXPECT_TRUE(within(r.per_second, 1e3 / hi * r.count, no_time ? INFINITY : 1e3 / lo * r.count))
        << what << ": " << r.per_second << " tokens per second";
}

TEST(Figures, ReportAndSummaryAgreeWithThemselves) {
    // Two answers of different lengths, so cumulative counts that differ per column; choices
    // and steps slowed, so that rounding to 0.01 cannot hide a wrong count or column.  Each
    // "x" is one prompt token.
    const std::string lines[] = { "", "xxxx" };
    const int prompt_tokens[] = { 42, 46 };
    const run_result r = run_shimmed(make_temp_dir(), "cycle", "\nxxxx\n", { "MENDLET_SHIM_SLOW_SAMPLE_US=1000", "MENDLET_SHIM_SLOW_STEP_US=4000" });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<report_figures> reports = reports_in(r.err);
    const std::vector<summary_figures> summaries = summaries_in(r.err);
    ASSERT_EQ(reports.size(), 2u) << r.err;
    ASSERT_EQ(summaries.size(), 2u) << r.err;

    int n_sample = 0, n_prompt = 0, n_eval = 0;
    double seconds = 0;
    for (size_t i = 0; i < 2; i++) {
        const report_figures & rep = reports[i];
        const summary_figures & sum = summaries[i];
        const std::string what = "sentence \"" + lines[i] + "\"";
        n_sample += rep.n_decode + 1;
        n_prompt += prompt_tokens[i];
        n_eval += rep.n_decode;
        seconds += rep.seconds;

        ASSERT_GT(rep.n_decode, 0) << what;
        ASSERT_GT(rep.seconds, 0.0) << what;
        EXPECT_TRUE(within(rep.speed, rep.n_decode / (rep.seconds + rounding), rep.n_decode / (rep.seconds - rounding)))
            << what << ": " << rep.n_decode << " tokens in " << rep.seconds << " s at " << rep.speed << " t/s";

        EXPECT_EQ(sum.sample.count, n_sample) << what;
        EXPECT_EQ(sum.prompt.count, n_prompt) << what;
        EXPECT_EQ(sum.eval.count, std::max(1, n_eval)) << what;
        EXPECT_EQ(sum.total_count, sum.prompt.count + sum.eval.count) << what;
        expect_rates(sum.sample, what + ", sample time");
        expect_rates(sum.prompt, what + ", prompt eval time");
        expect_rates(sum.eval, what + ", eval time");
        EXPECT_GE(sum.total_ms + 3 * rounding, sum.prompt.ms + sum.eval.ms) << what;
        // the run so far holds every sentence's report time
        EXPECT_GE(sum.total_ms + rounding, 1e3 * (seconds - (i + 1) * rounding)) << what;
        EXPECT_GE(sum.load_ms, 0.0) << what;
    }
}

TEST(Figures, TheReportStartsAfterThePromptIsEvaluated) {
    // Each prompt's evaluation takes a second longer.  The summaries' total time covers the run
    // so far, so the time from one summary to the next holds both that second and the report's
    // seconds only if they do not overlap, however loaded the machine is.
    const double delay = 1.0;
    const run_result r = run_shimmed(make_temp_dir(), "demo", "one\ntwo\n", { "MENDLET_SHIM_SLOW_PROMPT_US=1000000" });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<report_figures> reports = reports_in(r.err);
    const std::vector<summary_figures> summaries = summaries_in(r.err);
    ASSERT_EQ(reports.size(), 2u) << r.err;
    ASSERT_EQ(summaries.size(), 2u) << r.err;
    double previous_ms = 0;
    for (size_t i = 0; i < 2; i++) {
        const double between = (summaries[i].total_ms - previous_ms) / 1e3;
        EXPECT_GE(between - reports[i].seconds, delay - 3 * rounding)
            << "sentence " << i + 1 << ": " << reports[i].seconds << " s reported in " << between << " s";
        previous_ms = summaries[i].total_ms;
    }
}
