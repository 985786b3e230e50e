// make-model: writes one of the synthetic test models, or the benchmark's model.
//
// usage: make-model NAME PATH
//        make-model bench PATH     (F16, the size and shape of a small real model)

#include <cstdio>
#include <string>

#include "bench_model.h"
#include "synthetic.h"

int main(int argc, char ** argv) {
    if (argc == 3 && std::string(argv[1]) == "bench") {
        return bench_model_write(bench_model_shape(), argv[2]) ? 0 : 1;
    }
    synthetic_model model;
    if (argc != 3 || !synthetic_by_name(argv[1], model)) {
        fprintf(stderr, "usage: %s NAME PATH\n", argc > 0 ? argv[0] : "make-model");
        return 2;
    }
    return synthetic_write(model, argv[2]) ? 0 : 1;
}
