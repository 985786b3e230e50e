/*
 * Writes messages to a log target that the first message opens, so a run that logs nothing leaves
 * an earlier log file as it was.
 */
#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

static const char * const log_filename = "llama.log";

FILE * log_handler() {
    static FILE * target = nullptr;
    if (target == nullptr) {
        target = fopen(log_filename, "w");
        if (target == nullptr) {
            fprintf(stderr, "Failed to open logfile '%s' with error '%s'\n", log_filename, strerror(errno));
            fflush(stderr);
            // Keeping the fallback in the static stops later calls from trying the file again.
            target = stderr;
        }
    }
    return target;
}

static unsigned long log_timestamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return (unsigned long) std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

void log_tee(const char * format, ...) {
    FILE * target = log_handler();
    va_list args, copy;
    va_start(args, format);
    // vfprintf uses up args, so the second write needs its own copy.
    va_copy(copy, args);
    fprintf(target, "[%lu] ", log_timestamp());
    vfprintf(target, format, args);
    fflush(target);
    // With the fallback target the message is already on standard error.
    if (target != stdout && target != stderr) {
        vfprintf(stderr, format, copy);
        fflush(stderr);
    }
    va_end(copy);
    va_end(args);
}
