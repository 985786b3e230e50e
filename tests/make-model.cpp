// make-model: writes one of the synthetic test models.
//
// usage: make-model NAME PATH

#include <cstdio>

#include "synthetic.h"

int main(int argc, char ** argv) {
    synthetic_model model;
    if (argc != 3 || !synthetic_by_name(argv[1], model)) {
        fprintf(stderr, "usage: %s NAME PATH\n", argc > 0 ? argv[0] : "make-model");
        return 2;
    }
    return synthetic_write(model, argv[2]) ? 0 : 1;
}
