// End to end on a small trained model, when the project's shared models are at hand.

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "common.h"
#include "harness.h"

static const std::string real_model = MENDLET_SOURCE_DIR "/../shared/models/stories260K.gguf";

// The prompt's token count for line, from the model itself.
static int prompt_tokens(const std::string & line) {
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    ggml_backend_load_all();
    llama_model *   model = llama_model_load_from_file(real_model.c_str(), llama_model_default_params());
    llama_context * ctx   = model != nullptr ? llama_init_from_model(model, llama_context_default_params()) : nullptr;
    const int n = ctx != nullptr ? (int) llama_tokenize(ctx, correction_prompt(line), true).size() : -1;
    llama_free(ctx);
    llama_model_free(model);
    return n;
}

TEST(RealModel, CorrectsUpToTheGenerationLimit) {
    if (access(real_model.c_str(), R_OK) != 0) {
        GTEST_SKIP() << real_model << " is not here";
    }
    const std::string line = "Thsi sentense have many erors.";
    const int n_prompt = prompt_tokens(line);
    ASSERT_GT(n_prompt, 0);

    run_options o;
    o.args  = { real_model };
    o.input = line + "\n" + line + "\n";
    const run_result r = run_mendlet(make_temp_dir(), o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // this model never ends a text, so each sentence runs to position 150
    const int n_decode = std::max(0, 150 - n_prompt);
    const std::regex report("main: decoded ([0-9]+) tokens in [0-9]+\\.[0-9]{2} s, speed: [0-9.]+ t/s\n");
    std::vector<int> reported;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), report), end; it != end; ++it) {
        reported.push_back(std::stoi((*it)[1]));
    }
    EXPECT_EQ(reported, std::vector<int>({ n_decode, n_decode }));

    // the same text twice: each sentence starts from an empty context
    const std::string own = own_err(r.err);
    const size_t second = own.find("\nmain: n_len", 1);
    ASSERT_NE(second, std::string::npos);
    const std::string first_text = own.substr(0, own.find("\nmain: decoded"));
    const std::string second_text = own.substr(second, own.find("\nmain: decoded", second) - second);
    EXPECT_EQ(first_text, second_text);
    EXPECT_NE(r.err.find("llama_print_timings:      sample time ="), std::string::npos);
}
