/*
 * Starts the mendlet binary in a child process with its standard streams tied to files, gathers
 * status, streams and log once it ends, and reduces that text to what tests can compare exactly.
 * Run directories, model files and preload links share one temporary folder, made on first use.
 * Function statics keep that folder, the model paths and the preload entry for the life of the
 * test process, so later calls reuse them.
 */
#include "harness.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "synthetic.h"

static std::string temp_root() {
    static std::string root;
    if (root.empty()) {
        const char * base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/mendlet-test-XXXXXX";
        // mkdtemp fills in the six X within tmpl itself, so root takes the name only after the
        // call has succeeded.
        if (mkdtemp(&tmpl[0]) == nullptr) {
            abort();
        }
        root = tmpl;
    }
    return root;
}

std::string make_temp_dir() {
    static int n = 0;
    const std::string dir = temp_root() + "/run" + std::to_string(++n);
    mkdir(dir.c_str(), 0755);
    return dir;
}

std::string model_path(const std::string & name) {
    static std::map<std::string, std::string> written;
    auto it = written.find(name);
    if (it != written.end()) {
        return it->second;
    }
    synthetic_model model;
    if (!synthetic_by_name(name, model)) {
        ADD_FAILURE() << "no synthetic model " << name;
        return "";
    }
    const std::string path = temp_root() + "/" + name + ".gguf";
    EXPECT_TRUE(synthetic_write(model, path));
    return written[name] = path;
}

std::vector<std::string> failing(std::vector<std::string> env) {
#if defined(__SANITIZE_ADDRESS__)
    const char * options = getenv("ASAN_OPTIONS");
    // The sanitizer lets the last setting of a flag win, so the caller's options come first: "a=1"
    // becomes "a=1:detect_leaks=0".
    env.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0");
#endif
    return env;
}

// The loader splits LD_PRELOAD at blanks and colons and has no escape for them, so the entry
// names links in our own temporary folder rather than the build's files.  Each link keeps its
// file's name, by which the sanitizer's runtime checks that it is the process's first library.
std::string shim_preload() {
    static std::string entry, problem;
    if (entry.empty()) {
        const std::string dir = temp_root() + "/preload";
        mkdir(dir.c_str(), 0755);
        std::string value;
        // The loader takes libraries in the order listed, so the runtime must precede the shim.
        for (const std::string & target : { std::string(MENDLET_ASAN_RUNTIME), std::string(MENDLET_SHIM) }) {
            if (target.empty()) {
                continue;
            }
            const std::string link = dir + "/" + target.substr(target.rfind('/') + 1);
            // symlink succeeds even for a missing target; access follows the link and so checks
            // the target itself.
            if (symlink(target.c_str(), link.c_str()) != 0 || access(link.c_str(), R_OK) != 0) {
                problem += "cannot link " + link + " to " + target + "\n";
            }
            if (link.find_first_of(" :") != std::string::npos) {
                problem += "the loader cannot preload " + link + ", which has a blank or a colon (see TMPDIR)\n";
            }
            value += (value.empty() ? "" : ":") + link;
        }
        entry = "LD_PRELOAD=" + value;
    }
    // problem outlives the first call, so each test that asks for the entry fails, not just the
    // one that built it.
    if (!problem.empty()) {
        ADD_FAILURE() << problem;
    }
    return entry;
}

bool ends_with(const std::string & text, const std::string & tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int count(const std::string & text, const std::string & what) {
    int n = 0;
    // Moving on by one character finds overlaps: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// A file that cannot be opened reads as an empty string, which is why run_mendlet reports has_log
// separately.
std::string read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string & path, const std::string & content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

static void redirect(const std::string & path, int fd, int flags) {
    const int f = open(path.c_str(), flags, 0644);
    if (f < 0 || dup2(f, fd) < 0) {
        // In the forked child, _exit avoids running the test process's exit handlers and flushing
        // its copied buffers.
        _exit(126);
    }
    close(f);
}

run_result run_mendlet(const std::string & dir, const run_options & options) {
    // The stream files stay out of dir, so the working directory holds nothing the harness added.
    const std::string io = make_temp_dir();
    write_file(io + "/in", options.input);

    std::vector<std::string> args = { options.argv0 };
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    if (!options.no_argv) {
        for (std::string & a : args) {
            // argv points into the strings of args, so args must not grow or change from here
            // until execv.
            argv.push_back(&a[0]);
        }
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Redirecting before chdir resolves a relative stderr_path against the test's own
        // directory.
        redirect(io + "/in", 0, O_RDONLY);
        redirect(io + "/out", 1, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(options.stderr_path.empty() ? io + "/err" : options.stderr_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        const rlimit limit = { options.address_space, options.address_space };
        if (options.address_space != 0 && setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(126);
        }
        for (const std::string & entry : options.env) {
            // Only the first "=" splits: "ASAN_OPTIONS=detect_leaks=0" sets ASAN_OPTIONS to
            // "detect_leaks=0".
            const size_t eq = entry.find('=');
            if (eq == std::string::npos || setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1) != 0) {
                _exit(126);
            }
        }
        execv(MENDLET_BIN, argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    run_result r;
    // A child killed by SIGABRT, signal 6, gives 134.
    r.status  = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out     = read_file(io + "/out");
    // Empty when stderr_path is set, as nothing then creates this file.
    r.err     = read_file(io + "/err");
    r.has_log = access((dir + "/llama.log").c_str(), F_OK) == 0;
    r.log     = read_file(dir + "/llama.log");
    return r;
}

std::string own_err(const std::string & err) {
    const size_t start = err.find("\nmain: n_len");
    if (start == std::string::npos) {
        return "";
    }
    std::string own = err.substr(start);
    // The match takes the newline before the line but leaves the one after, so the neighbouring
    // lines stay separate.
    static const std::regex release("\n~llama_context:[^\n]*");
    return std::regex_replace(own, release, "");
}

std::string mask_source_places(const std::string & text) {
    // An absolute path runs from its first slash, which a blank may precede but no word; the
    // blank after the place stays unmatched, for a place that follows at once.
    static const std::regex place("(^|[ \n:])(/[^\n:]*|[^ \n:]+)\\.(c|cpp|h):[0-9]+:(?= )");
    return std::regex_replace(text, place, "$1<file>:<line>:");
}

std::string mask_figures(const std::string & text) {
    // Whole numbers stay: "5 tokens in   0.12 s" becomes "5 tokens in F s".
    static const std::regex figure(" *-?([0-9]+\\.[0-9]+|inf|nan)");
    return std::regex_replace(text, figure, " F");
}

std::string mask_stamps(const std::string & log, long from, long to) {
    static const std::regex stamp("\\[([0-9]+)\\] ");
    for (std::sregex_iterator it(log.begin(), log.end(), stamp), end; it != end; ++it) {
        const long t = std::stol((*it)[1]);
        // EXPECT lets the loop go on, so every stamp out of range is reported.
        EXPECT_TRUE(t >= from && t <= to) << "time stamp " << t << " outside [" << from << ", " << to << "]";
    }
    const std::string masked = std::regex_replace(log, stamp, "[T] ");
    return masked;
}

std::string correction_prompt(const std::string & line) {
    // Blanks matter, since the tests count this text's tokens: none precedes line, and one ends
    // the prompt.
    return "You will see two sentences. The first is marked INCORRECT and has a plethora of spelling and "
           "grammatical issues, the second is marked CORRECT and shows the fixed version of the prior "
           "sentence. INCORRECT:" + line + " CORRECT: ";
}
