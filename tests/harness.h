// Runs mendlet as a user would, in a directory of its own, and keeps every stream.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int         status = -1; // exit status, or 128 + signal
    std::string out;         // standard output
    std::string err;         // standard error, library lines included
    bool        has_log = false;
    std::string log;         // llama.log of the working directory
};

struct run_options {
    std::vector<std::string> args;             // after the invocation name
    std::string              input;            // standard input
    std::string              argv0 = "mendlet";
    bool                     no_argv = false;  // start with an empty argument vector
    std::string              stderr_path;      // e.g. /dev/full; empty: capture
    unsigned long            address_space = 0; // bytes of address space allowed; 0: no limit
    std::vector<std::string> env;              // "NAME=value" entries set in the child's environment
};

// A fresh, empty directory under the test's temporary folder.
std::string make_temp_dir();

// The path of the synthetic model called name, written once per test process.
std::string model_path(const std::string & name);

// Runs mendlet in dir, which keeps whatever it had (llama.log included).
run_result run_mendlet(const std::string & dir, const run_options & options);

// env with the sanitizer's leak check turned off, for a run that ends on a failure: it leaves
// the model and the context to the end of the process, as it is meant to, and the check at exit
// would count them; the sanitizer's other checks stay.
std::vector<std::string> failing(std::vector<std::string> env);

// An env entry preloading the shim (behind the sanitizer's runtime, if any) whatever the checkout's path holds.
std::string shim_preload();

bool ends_with(const std::string & text, const std::string & tail);

// How many times what occurs in text, overlaps included.
int count(const std::string & text, const std::string & what);

std::string read_file(const std::string & path);
void        write_file(const std::string & path, const std::string & content);

// Standard error from the program's first own message on, without the library's release
// lines: what the program itself wrote once set-up was done.
std::string own_err(const std::string & err);

// Replaces each "file:line: " of a library's source, as its assertions name them, by
// "<file>:<line>: ": those belong to the library's build, not to mendlet.  A file's path has
// no blank unless it is absolute.
std::string mask_source_places(const std::string & text);

// Replaces each decimal figure (and inf, nan), with the blanks that pad it, by " F".
std::string mask_figures(const std::string & text);

// Replaces each "[seconds] " time stamp by "[T] ", failing the test if one is malformed or
// outside the run's time.
std::string mask_stamps(const std::string & log, long from, long to);

// The correction prompt around line, as the program builds it.
std::string correction_prompt(const std::string & line);
