// The log of the older common library: a time-stamped file "llama.log" in the working
// directory, with a plain copy of every message on standard error.
#pragma once

#include <cstdio>

// The log target: "llama.log", opened with mode "w" at the first call of the run and kept
// open; standard error when that fails, after saying so once on standard error.
FILE * log_handler();

// Writes the message to the log target behind "[seconds since the epoch] " and flushes it;
// when the target is the file, also writes it plainly to standard error and flushes that.
// Results of the writes are ignored.
void log_tee(const char * format, ...) __attribute__((format(printf, 1, 2)));
