// bench-tool: what the benchmark needs from the library and from mendlet's own code.
//
// usage: bench-tool quantize Q8_0|Q4_0 INPUT OUTPUT   converts with the library's quantizer
//        bench-tool threads                           prints the thread count mendlet uses

#include <cstdio>
#include <string>

#include "common.h"
#include "llama.h"

static int usage(const char * name) {
    fprintf(stderr, "usage: %s quantize Q8_0|Q4_0 INPUT OUTPUT\n       %s threads\n", name, name);
    return 2;
}

int main(int argc, char ** argv) {
    const char * name = argc > 0 ? argv[0] : "bench-tool";
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "threads" && argc == 2) {
        printf("%d\n", gpt_params().n_threads);
        return 0;
    }
    const std::string type = argc == 5 ? argv[2] : "";
    if (mode != "quantize" || (type != "Q8_0" && type != "Q4_0")) {
        return usage(name);
    }
    // quantized by the library itself, so the files are what its own tools would make
    llama_backend_init();
    llama_model_quantize_params params = llama_model_quantize_default_params();
    params.ftype = type == "Q8_0" ? LLAMA_FTYPE_MOSTLY_Q8_0 : LLAMA_FTYPE_MOSTLY_Q4_0;
    const uint32_t failed = llama_model_quantize(argv[3], argv[4], &params);
    llama_backend_free();
    if (failed != 0) {
        fprintf(stderr, "%s: cannot quantize %s\n", name, argv[3]);
        return 1;
    }
    return 0;
}
