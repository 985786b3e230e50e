// The run under strain: odd and endless input, and streams or a log that cannot be written.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

static const std::string n_len_line = "main: n_len = 150, n_ctx = 2048, n_kv_req = 150\n";
static const std::string fixed      = "main: decoded 5 tokens in ";
static const std::string refused    = "more than the 512 of a batch; line skipped\n";

// How the child's standard error is set up.
enum class err_to { file, path, closed, broken_pipe };

struct child_options {
    std::vector<std::string> args;
    err_to      err = err_to::file;
    std::string err_path;              // for err_to::path
    bool        read_only_dir = false; // the working directory mounted read-only
    std::vector<std::string> wrapper;  // a program that runs mendlet, with its arguments
};

// Mounts dir read-only over itself, for this process alone.  No mount may be shared with
// another namespace, or the mount would show there too.  In a chroot whose "/" is no mount
// point, "/" cannot be made private; then every mount must be private already.
static bool mount_read_only(const std::string & dir) {
    if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        read_file("/proc/self/mountinfo").find(" shared:") != std::string::npos) {
        return false;
    }
    return mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// mendlet running in a directory of its own and fed through a pipe, so that the test can
// look at it between lines.  It inherits no descriptor beyond the three standard ones.
class child {
  public:
    child(const std::string & dir, const child_options & o) : dir_(dir), io_(make_temp_dir()) {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        // a reader that is gone must fail the test's write, not end the test
        signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> args = o.wrapper;
        args.push_back(o.wrapper.empty() ? "mendlet" : MENDLET_BIN);
        args.insert(args.end(), o.args.begin(), o.args.end());
        const std::string program = o.wrapper.empty() ? MENDLET_BIN : o.wrapper[0];
        std::vector<char *> argv;
        for (std::string & a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        const std::string out = io_ + "/out", err = io_ + "/err";

        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], 0);
            const int f = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(f, 1);
            if (o.err == err_to::closed) {
                close(2);
            } else if (o.err == err_to::broken_pipe) {
                int p[2];
                if (pipe(p) != 0) {
                    _exit(125);
                }
                dup2(p[1], 2);
                close(p[0]);
                close(p[1]);
                signal(SIGPIPE, SIG_DFL);
            } else {
                const int e = open(o.err == err_to::file ? err.c_str() : o.err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(e, 2);
            }
            closefrom(3);
            if (o.read_only_dir && !mount_read_only(dir)) {
                _exit(125);
            }
            if (chdir(dir.c_str()) != 0) {
                _exit(126);
            }
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[0]);
        input_ = fds[1];
    }

    ~child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }

    void send(const std::string & text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(input_, text.data() + done, text.size() - done);
            if (n <= 0) {
                ADD_FAILURE() << "mendlet stopped reading after " << done << " bytes";
                return;
            }
            done += (size_t) n;
        }
    }

    // Waits until mendlet has reported n sentences and blocks reading the next line: all
    // that was sent is done with and nothing is on its way.  Once the n-th report is in the
    // log, the next read of standard input is the next line's.  The time allowed is only a
    // stop for a run that hangs: a loaded machine may be many times slower than usual.
    bool wait_idle(int n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(20);
        while (std::chrono::steady_clock::now() < give_up) {
            if (reading_stdin() && count(read_file(dir_ + "/llama.log"), fixed) == n) {
                return true;
            }
            if (ended()) {
                ADD_FAILURE() << "mendlet ended before line " << n + 1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "mendlet never waited for line " << n + 1;
        return false;
    }

    long resident_kb() const {
        const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
        const size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }

    // Each open descriptor and what it refers to.
    std::map<int, std::string> open_fds() const {
        std::map<int, std::string> fds;
        const std::string dir = "/proc/" + std::to_string(pid_) + "/fd/";
        for (int fd = 0; fd < 1024; fd++) {
            char target[4096];
            const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target);
            if (n >= 0) {
                fds[fd] = std::string(target, (size_t) n);
            }
        }
        return fds;
    }

    // Ends the input and waits for the exit status, or 128 + signal.
    int finish() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
        int wstatus = 0;
        if (pid_ <= 0 || waitpid(pid_, &wstatus, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }

    std::string out() const { return read_file(io_ + "/out"); }
    std::string err() const { return read_file(io_ + "/err"); }
    std::string log() const { return read_file(dir_ + "/llama.log"); }

  private:
    // The process has ended; it stays waitable.
    bool ended() const {
        siginfo_t info = {};
        return waitid(P_PID, (id_t) pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    }

    // The main thread is blocked in read() on descriptor 0.
    bool reading_stdin() const {
        return read_file("/proc/" + std::to_string(pid_) + "/syscall").rfind("0 0x0 ", 0) == 0;
    }

    std::string dir_, io_;
    pid_t       pid_   = -1;
    int         input_ = -1;
};

static std::string repeat(const std::string & s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

TEST(OddInput, EveryLineIsProcessedAndReported) {
    const struct {
        const char * what;
        std::string  input;
        int          lines;
    } cases[] = {
        { "NUL bytes", std::string("a\0b\n\0\n", 6), 2 },
        { "invalid UTF-8", "\xff\xfe\xc3\n\x80\xbf caf\xc3\xa9\xe2\x82\n\xed\xa0\x80\xf8\x88\x80\x80\x80\n", 3 },
        { "carriage returns", "\r\none\rtwo\n\r\r\n", 3 },
        { "10,000 empty lines", std::string(10000, '\n'), 10000 },
        { "end in a line", "one\ncaf\xc3", 2 },
        { "end in a NUL", std::string("one\n\0", 5), 2 },
    };
    for (const auto & c : cases) {
        run_options o;
        o.args  = { model_path("demo") };
        o.input = c.input;
        const run_result r = run_mendlet(make_temp_dir(), o);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        const std::string own = own_err(r.err);
        for (const std::string * stream : { &own, &r.log }) {
            const char * name = stream == &own ? "standard error" : "llama.log";
            EXPECT_EQ(count(*stream, n_len_line), c.lines) << c.what << ", " << name;
            EXPECT_EQ(count(*stream, fixed), c.lines) << c.what << ", " << name;
            EXPECT_EQ(count(*stream, refused), 0) << c.what << ", " << name;
        }
    }
}

TEST(OddInput, LinesOf100KBAreRefusedAndTheRunGoesOn) {
    run_options o;
    o.args  = { model_path("demo") };
    o.input = std::string(100 * 1000, 'x') + "\n" + repeat("sentence ", 11112) + "\none\n";
    const run_result r = run_mendlet(make_temp_dir(), o);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(count(r.err, n_len_line), 3);
    EXPECT_EQ(count(r.log, n_len_line), 3);
    // each "x" is a byte token of its own; each " sentence" is one token of the vocabulary
    const std::string x = "\nmain: error: the prompt has 100042 tokens, " + refused;
    const std::string s = "\nmain: error: the prompt has 11162 tokens, " + refused;
    EXPECT_NE(r.err.find(x + "\n" + n_len_line), std::string::npos);
    EXPECT_NE(r.err.find(s + "\n" + n_len_line), std::string::npos);
    EXPECT_NE(r.err.find("INCORRECT:one CORRECT: The sentence is fixed.\n"), std::string::npos);
    EXPECT_NE(r.log.find("] " + x), std::string::npos);
    EXPECT_NE(r.log.find("] " + s), std::string::npos);
}

// AddressSanitizer's own records (every distinct allocating stack, freed memory held back
// from reuse) grow with the run; there, the leak check at the run's end stands for this.
#if defined(__SANITIZE_ADDRESS__)
static const bool resident_set_is_the_programs = false;
#else
static const bool resident_set_is_the_programs = true;
#endif

TEST(Soak, TenThousandSentencesKeepTheirMemoryAndDescriptors) {
    const std::string dir = make_temp_dir();
    child_options o;
    o.args = { model_path("demo") };
    child c(dir, o);
    auto sentences = [](int from, int to) {
        std::string text;
        for (int i = from; i < to; i++) {
            text += "Thsi is sentense number " + std::to_string(i) + " of the soak.\n";
        }
        return text;
    };

    c.send(sentences(0, 1000));
    ASSERT_TRUE(c.wait_idle(1000));
    const long rss_1000 = c.resident_kb();
    const std::map<int, std::string> fds_1000 = c.open_fds();

    c.send(sentences(1000, 10000));
    ASSERT_TRUE(c.wait_idle(10000));
    const long rss_10000 = c.resident_kb();
    const std::map<int, std::string> fds_10000 = c.open_fds();

    ASSERT_EQ(c.finish(), 0);
    EXPECT_EQ(count(c.log(), fixed), 10000);
    EXPECT_EQ(count(c.err(), fixed), 10000);

    ASSERT_GT(rss_1000, 0);
    if (resident_set_is_the_programs) {
        EXPECT_LE(std::labs(rss_10000 - rss_1000) * 100, rss_1000)
            << "resident " << rss_1000 << " kB after 1,000 sentences, " << rss_10000 << " kB after 10,000";
    }

    // The standard streams and the log: the library keeps no descriptor once the model is in.
    EXPECT_EQ(fds_10000, fds_1000);
    ASSERT_EQ(fds_10000.size(), 4u);
    EXPECT_EQ(fds_10000.at(0).rfind("pipe:", 0), 0u) << fds_10000.at(0);
    EXPECT_EQ(fds_10000.at(1).substr(fds_10000.at(1).size() - 4), "/out");
    EXPECT_EQ(fds_10000.at(2).substr(fds_10000.at(2).size() - 4), "/err");
    EXPECT_EQ(fds_10000.at(3), dir + "/llama.log");
}

// The log of one "demo" sentence, time stamps and figures masked.
static const std::string logged_sentence = "[T] \n" + n_len_line +
                                           "[T] The[T]  sentence[T]  is[T]  fixed[T] .[T] \n[T] \n"
                                           "[T] main: decoded 5 tokens in F s, speed: F t/s\n";

TEST(Streams, StandardErrorOrLogThatCannotBeWritten) {
    enum class log_as { usual, dangling, read_only, full, folder };
    const struct {
        const char * what;
        err_to       err;
        const char * err_path;
        log_as       log;
        const char * log_error; // why the log cannot be opened, if it cannot
    } cases[] = {
        { "standard error full", err_to::path, "/dev/full", log_as::usual, nullptr },
        { "standard error closed", err_to::closed, "", log_as::usual, nullptr },
        { "standard error a pipe nobody reads", err_to::broken_pipe, "", log_as::usual, nullptr },
        { "log a link into a missing folder", err_to::file, "", log_as::dangling, "No such file or directory" },
        { "log on a read-only mount", err_to::file, "", log_as::read_only, "Read-only file system" },
        { "log full", err_to::file, "", log_as::full, nullptr },
        { "no log, standard error full", err_to::path, "/dev/full", log_as::folder, "Is a directory" },
        { "no log, standard error closed", err_to::closed, "", log_as::dangling, "No such file or directory" },
    };
    bool mounted = true;
    for (const auto & c : cases) {
        const std::string dir = make_temp_dir();
        if (c.log == log_as::dangling) {
            ASSERT_EQ(symlink((dir + "/missing/llama.log").c_str(), (dir + "/llama.log").c_str()), 0);
        } else if (c.log == log_as::full) {
            ASSERT_EQ(symlink("/dev/full", (dir + "/llama.log").c_str()), 0);
        } else if (c.log == log_as::folder) {
            ASSERT_EQ(mkdir((dir + "/llama.log").c_str(), 0755), 0);
        }
        child_options o;
        o.args          = { model_path("demo") };
        o.err           = c.err;
        o.err_path      = c.err_path;
        o.read_only_dir = c.log == log_as::read_only;
        child m(dir, o);
        m.send("one\ntwo\n");
        const int status = m.finish();
        if (status == 125 && o.read_only_dir) {
            mounted = false; // no private mount namespace here
            continue;
        }
        EXPECT_EQ(status, 0) << c.what;
        EXPECT_EQ(m.out(), "") << c.what;

        if (c.log == log_as::usual) {
            EXPECT_EQ(mask_figures(mask_stamps(m.log(), 0, 1L << 40)), logged_sentence + logged_sentence)
                << c.what;
        }
        if (c.log == log_as::dangling) {
            struct stat st;
            EXPECT_NE(stat((dir + "/missing").c_str(), &st), 0) << c.what;
        }
        if (c.log == log_as::read_only) {
            EXPECT_NE(access((dir + "/llama.log").c_str(), F_OK), 0) << c.what;
        }
        if (c.err == err_to::file) {
            // without the file, the log's own stamped lines take the copy's place
            const std::string err = mask_stamps(m.err(), 0, 1L << 40);
            EXPECT_EQ(count(err, fixed), 2) << c.what << "\n" << err;
            EXPECT_EQ(count(err, c.log_error == nullptr ? "CORRECT: The sentence is fixed.\n"
                                                        : "CORRECT: [T] The[T]  sentence[T]  is[T]  fixed[T] .[T] \n"),
                      2)
                << c.what;
            const std::string failed = c.log_error == nullptr
                                           ? "Failed to open logfile"
                                           : "Failed to open logfile 'llama.log' with error '" +
                                                 std::string(c.log_error) + "'\n";
            EXPECT_EQ(count(err, failed), c.log_error == nullptr ? 0 : 1) << c.what << "\n" << err;
        }
    }
    if (!mounted) {
        GTEST_SKIP() << "no private mount namespace: the read-only case did not run";
    }
}

#ifdef MENDLET_VALGRIND
TEST(Valgrind, ShortRunsShowNoMemoryError) {
    // every way through: text to its end, the position limit, a refused line, a last line
    // without a newline, a line the vocabulary cannot encode, byte-level BPE, and a model
    // that does not load
    const struct {
        std::string model, input;
        int         status, reports;
    } cases[] = {
        { model_path("demo"), std::string("one\n\0\n", 6) + std::string(600, 'x') + "\nlast", 0, 3 },
        { model_path("cycle"), "\n", 0, 1 },
        { model_path("nobytes"), " is\r\n is fixed\n", 0, 1 },
        { model_path("bpe"), "caf\xc3\xa9\n", 0, 1 },
        { model_path("novocab"), "one\n", 1, 0 },
    };
    for (const auto & c : cases) {
        const std::string dir = make_temp_dir();
        child_options o;
        o.args    = { c.model };
        // valgrind runs one thread at a time, and ggml's workers spin while they wait for each
        // other: without a fair turn each token takes seconds.
        o.wrapper = { MENDLET_VALGRIND, "--quiet", "--fair-sched=yes", "--leak-check=full", "--error-exitcode=99",
                      "--suppressions=" MENDLET_SOURCE_DIR "/tests/valgrind.supp", "--log-file=" + dir + "/valgrind" };
        child m(dir, o);
        m.send(c.input);
        EXPECT_EQ(m.finish(), c.status) << c.model;
        EXPECT_EQ(read_file(dir + "/valgrind"), "") << c.model;
        EXPECT_EQ(count(m.err(), "main: decoded "), c.reports) << c.model;
    }
}
#endif
